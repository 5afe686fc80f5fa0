#include "daemon/daemon_run.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/bridge.h"
#include "card/card_actions.h"
#include "card/card_port.h"
#include "daemon/line_lending.h"
#include "daemon/local_server.h"
#include "mqtt/mqtt_client.h"

namespace schaltix::daemon {

namespace {

class SteadyClock : public bridge::Clock {
 public:
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Says each thing once, until it changes: a daemon that retries every few seconds does not
// fill its log with the same line.
class Log {
 public:
  void once(const std::string& subject, const std::string& text) {
    std::string& last = last_[subject];
    if (last == text) return;
    last = text;
    line(text);
  }
  void line(const std::string& text) {
    std::fprintf(stderr, "schaltix-mqtt: %s\n", text.c_str());
    std::fflush(stderr);
  }

 private:
  std::map<std::string, std::string> last_;
};

std::string portErrorText(const PortError& e) {
  std::string text;
  switch (e.status) {
    case PortStatus::ok:
      return "ok";
    case PortStatus::badName:
      text = "not a name of a serial device";
      break;
    case PortStatus::notFound:
      text = "no such device";
      break;
    case PortStatus::accessDenied:
      text = "access denied";
      if (!e.group.empty()) text += " (the device belongs to group " + e.group + ")";
      break;
    case PortStatus::busy:
      text = "held by another program";
      if (!e.holder.empty()) text += " (" + e.holder + ")";
      if (!e.note.empty()) text += ": " + e.note;
      break;
    case PortStatus::notSerial:
      text = "not a serial line";
      if (!e.reason.empty()) text += " (" + e.reason + ")";
      break;
    case PortStatus::setupFailed:
      text = "the line settings would not take";
      break;
    case PortStatus::hungUp:
      text = "the device has gone";
      break;
    case PortStatus::ioFailed:
      text = "input/output failed";
      break;
  }
  if (e.systemError != 0)
    text += ": " + (e.call.empty() ? std::string() : e.call + ": ") + std::strerror(e.systemError);
  return text;
}

const char* actionName(bridge::CardAction action) {
  switch (action) {
    case bridge::CardAction::setUpRing:
      return "setup";
    case bridge::CardAction::readRelays:
      return "read";
    case bridge::CardAction::setRelays:
      return "set";
    case bridge::CardAction::switchOn:
      return "on";
    case bridge::CardAction::switchOff:
      return "off";
    case bridge::CardAction::toggleOnce:
      return "toggle";
    case bridge::CardAction::pulseOn:
      return "pulse on";
    case bridge::CardAction::pulseOff:
      return "pulse off";
    case bridge::CardAction::readOptions:
      return "options";
    case bridge::CardAction::setOptions:
      return "set options";
  }
  return "?";
}

card::ActionResult runAction(Port& port, const bridge::CardRequest& r, std::uint32_t timeoutMs) {
  switch (r.action) {
    case bridge::CardAction::setUpRing:
      return card::setUpRing(port, timeoutMs);
    case bridge::CardAction::readRelays:
      return card::readRelays(port, r.card, timeoutMs);
    case bridge::CardAction::setRelays:
      return card::setRelays(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::switchOn:
      return card::switchOn(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::switchOff:
      return card::switchOff(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::toggleOnce:
      return card::toggleOnce(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::pulseOn:
      return card::pulseOn(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::pulseOff:
      return card::pulseOff(port, r.card, r.relays, timeoutMs);
    case bridge::CardAction::readOptions:
      return card::readOptions(port, r.card, timeoutMs);
    case bridge::CardAction::setOptions:
      return card::setOptions(port, r.card, r.relays, timeoutMs);
  }
  return {};
}

std::string resultText(const card::ActionResult& result) {
  std::string text;
  switch (result.outcome) {
    case card::Outcome::confirmed:
      text = "confirmed";
      break;
    case card::Outcome::notConfirmed:
      text = "not confirmed";
      break;
    case card::Outcome::unexplained:
      text = "unexplained";
      break;
    case card::Outcome::lineFailed:
      text = "line failed";
      break;
  }
  if (!result.detail.empty()) text += " (" + result.detail + ")";
  for (const auto& reply : result.cards) {
    char part[32];
    std::snprintf(part, sizeof part, " %u:0x%02X", reply.address, reply.data);
    text += part;
  }
  return text;
}

}  // namespace

int runDaemon(const Options& o, Environment& env) {
  Log log;
  SteadyClock clock;
  bridge::BridgeConfig config;
  config.baseTopic = o.baseTopic;
  config.id = o.id;
  config.discovery = o.discovery;
  config.discoveryPrefix = o.discoveryPrefix;
  config.pollMs = o.pollMs;
  config.version = env.version;
  config.port = o.port;
  config.names = o.names;
  bridge::Bridge bridge(config, clock);

  mqtt::ClientOptions mqttOptions;
  mqttOptions.host = o.broker.host;
  mqttOptions.port = o.broker.port;
  mqttOptions.tls = o.broker.tls;
  mqttOptions.caFile = o.caFile;
  mqttOptions.certFile = o.certFile;
  mqttOptions.keyFile = o.keyFile;
  mqttOptions.username = o.username;
  mqttOptions.password = env.password;
  mqttOptions.clientId = "schaltix-mqtt-" + o.id;
  mqttOptions.willTopic = bridge.willTopic();
  mqttOptions.willPayload = "offline";
  mqttOptions.subscriptions = bridge.subscriptions();
  std::string error;
  const std::unique_ptr<mqtt::Client> client = mqtt::Client::start(mqttOptions, error);
  if (!client) {
    log.line("cannot start the broker connection: " + error);
    return 1;
  }
  const std::string brokerName = std::string(o.broker.tls ? "mqtts://" : "mqtt://") +
                                 o.broker.host + ":" + std::to_string(o.broker.port);
  log.line("bridge " + o.id + " on " + o.port + " to " + brokerName);

  std::unique_ptr<Port> port;
  std::int64_t nextOpenAt = clock.nowMs();
  std::int64_t openBackoffMs = 500;
  auto portGone = [&](const std::string& why) {
    port.reset();
    log.once("port", "port " + o.port + " lost: " + why + "; trying again");
    nextOpenAt = clock.nowMs() + 500;
    openBackoffMs = 500;
  };

  // schaltixctl's door, once the port is ours: requests in, answers out, in every flush.
  std::unique_ptr<LocalServer> local;
  auto flush = [&] {
    if (local) local->pass(bridge);
    for (const bridge::Publication& p : bridge.takePublications()) {
      if (!client->publish(p.topic, p.payload, p.qos, p.retain, p.correlationData) && o.verbose)
        log.line("not published (no connection): " + p.topic);
    }
  };

  // Lent to a run that waits for the port: taken back as soon as that run lets go.
  LineLending lending;
  while (true) {
    const std::int64_t now = clock.nowMs();
    if (lending.lent() && now >= *lending.nextTry()) {
      std::string why;
      const LineLending::Back back = lending.takeBack(bridge, port, env.opener, o.port, now, why);
      if (back == LineLending::Back::back)
        port->setHoldNote("the MQTT bridge " + o.id + ", until it stops");
      if (back == LineLending::Back::gone) portGone(why);
    }
    if (!port && !lending.lent() && !bridge.finished() && now >= nextOpenAt) {
      OpenedPort opened = card::openCardPort(env.opener, o.port, DeviceNaming::posix, 0);
      if (opened.port) {
        port = std::move(opened.port);
        // What a schaltixctl that wants the port is told while it waits.
        port->setHoldNote("the MQTT bridge " + o.id + ", until it stops");
        log.once("port", "port " + o.port + " open");
        if (!local) {
          std::string why;
          local = LocalServer::listen(o.port, o.id, why);
          if (!local) log.once("local", "schaltixctl cannot reach this bridge: " + why);
        }
        openBackoffMs = 500;
        bridge.portOpened();
      } else {
        log.once("port",
                 "cannot open " + o.port + ": " + portErrorText(opened.error) + "; trying again");
        nextOpenAt = now + openBackoffMs;
        openBackoffMs = std::min<std::int64_t>(openBackoffMs * 2, 5000);
      }
    }
    flush();
    if (bridge.finished()) break;

    // One card action per turn, so that messages and signals are seen between actions.
    if (const std::optional<bridge::CardRequest> request =
            lending.lent() ? std::nullopt : bridge.nextRequest()) {
      card::ActionResult result;
      if (port) {
        result = runAction(*port, *request, o.timeoutMs);
      } else {
        result.outcome = card::Outcome::lineFailed;
        result.detail = "the port is closed";
      }
      if (o.verbose)
        log.line(std::string(actionName(request->action)) + " card " +
                 std::to_string(request->card) + " relays " + std::to_string(request->relays) +
                 ": " + resultText(result));
      const bool lineFailed = result.outcome == card::Outcome::lineFailed;
      bridge.cardDone(result);
      if (lineFailed && port)
        portGone(result.detail.empty() ? portErrorText(result.portError) : result.detail);
      flush();
    }

    std::vector<pollfd> watch = {{client->wakeDescriptor(), POLLIN, 0},
                                 {env.signalDescriptor, POLLIN, 0},
                                 {port ? static_cast<int>(port->waitHandle()) : -1, POLLIN, 0}};
    watch.push_back({lending.descriptor(port.get()), POLLIN, 0});
    if (local)
      for (const int fd : local->descriptors()) watch.push_back({fd, POLLIN, 0});
    int timeout = -1;
    std::optional<std::int64_t> deadline = bridge.nextDeadline();
    if (!port && !bridge.finished())
      deadline = deadline ? std::min(*deadline, nextOpenAt) : nextOpenAt;
    if (lending.lent()) deadline = lending.nextTry();
    if (deadline)
      timeout = static_cast<int>(std::clamp<std::int64_t>(*deadline - clock.nowMs(), 0, 60000));
    // An action waiting, or the end reached: only look, do not wait.
    if ((bridge.hasRequest() && !lending.lent()) || bridge.finished()) timeout = 0;
    const int ready = ::poll(watch.data(), watch.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      log.line(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if ((watch[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (read(env.signalDescriptor, &info, sizeof info) == sizeof info) {
      }
      log.line("stopping");
      bridge.stop();
    }
    if (port && (watch[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      bridge.portLost("the port hung up");
      portGone("the port hung up");
    } else if (port && (watch[2].revents & POLLIN) != 0) {
      // Bytes nobody asked for: dropped, as the next exchange would drop them.
      char buffer[256];
      const PortRead r = port->read(buffer, sizeof buffer, 0);
      if (failed(r.error)) {
        bridge.portLost(portErrorText(r.error));
        portGone(portErrorText(r.error));
      }
    }
    if ((watch[0].revents & POLLIN) != 0) {
      for (mqtt::Incoming& in : client->take()) {
        switch (in.kind) {
          case mqtt::Incoming::Kind::connected:
            log.once("broker", "connected to " + brokerName + " (" + in.detail + ")");
            bridge.brokerConnected();
            break;
          case mqtt::Incoming::Kind::lost:
            log.once("broker", "broker " + brokerName + ": " + in.detail + "; trying again");
            bridge.brokerLost();
            break;
          case mqtt::Incoming::Kind::message:
            bridge.receive(bridge::Message{std::move(in.topic), std::move(in.payload), in.retained,
                                           std::move(in.responseTopic),
                                           std::move(in.correlationData)});
            break;
        }
      }
    }
    if (port && (watch[3].revents & POLLIN) != 0) {
      if (o.verbose) log.line("lending the port to a run that waits for it");
      lending.lend(bridge, port, clock.nowMs());
    }
    for (std::size_t i = 4; i < watch.size(); ++i)
      if (watch[i].revents != 0) local->onReadable(watch[i].fd);
    bridge.tick();
  }
  flush();
  client->finish(2000);
  log.line("stopped");
  return 0;
}

}  // namespace schaltix::daemon
