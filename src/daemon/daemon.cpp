#include "daemon/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "card/card_port.h"
#include "daemon/card_work.h"

namespace schaltix::daemon {

namespace {

bool hasCovers(const Options& o) {
  for (const auto& [card, r] : o.rules)
    if (!r.covers.empty()) return true;
  return false;
}

bridge::BridgeConfig bridgeConfig(const Options& o, const std::string& version) {
  bridge::BridgeConfig config;
  config.baseTopic = o.baseTopic;
  config.id = o.id;
  config.discovery = o.discovery;
  config.discoveryForm = o.discoveryForm;
  config.discoveryPrefix = o.discoveryPrefix;
  config.pollMs = o.pollMs;
  config.version = version;
  config.port = o.port;
  config.names = o.names;
  config.rules = o.rules;
  return config;
}

// For a bridge that is asked for its topics and then thrown away, so time need not pass.
class StillClock : public bridge::Clock {
 public:
  std::int64_t nowMs() override { return 0; }
};

std::string brokerUrl(const Options& o) {
  return std::string(o.broker.tls ? "mqtts://" : "mqtt://") + o.broker.host + ":" +
         std::to_string(o.broker.port);
}

}  // namespace

const char* signalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
  }
  // A signal not listed still gives a readable line: "stopping (a signal)".
  return "a signal";
}

// The Daemon takes a client that already exists, so these options are needed before its bridge
// does. A throwaway bridge with the same configuration supplies the will topic and the
// subscriptions.
mqtt::ClientOptions brokerOptions(const Options& o, const std::string& password,
                                  const std::string& version) {
  StillClock clock;
  const bridge::Bridge bridge(bridgeConfig(o, version), clock);
  mqtt::ClientOptions m;
  m.host = o.broker.host;
  m.port = o.broker.port;
  m.tls = o.broker.tls;
  m.caFile = o.caFile;
  m.certFile = o.certFile;
  m.keyFile = o.keyFile;
  m.username = o.username;
  m.password = password;
  // A broker ends the older session when a second client connects under the same client id, so two
  // bridges on one broker need different ids.
  m.clientId = "schaltix-mqtt-" + o.id;
  m.protocol = o.mqttVersion == MqttVersion::v5     ? mqtt::Protocol::v5
               : o.mqttVersion == MqttVersion::v311 ? mqtt::Protocol::v311
                                                    : mqtt::Protocol::automatic;
  // The broker itself publishes the will when the connection ends without a proper disconnect, so
  // subscribers see "offline" even if this process dies.
  m.willTopic = bridge.willTopic();
  m.willPayload = "offline";
  m.subscriptions = bridge.subscriptions();
  return m;
}

Daemon::Daemon(const Options& options, std::string version, const DaemonParts& parts)
    : options_(options),
      parts_(parts),
      brokerName_(brokerUrl(options)),
      eventTopic_(options.baseTopic + "/" + options.id + "/bridge/event"),
      bridge_(bridgeConfig(options, version), parts.clock),
      ids_(options.stateDir, options.id),
      handOvers_(options.stateDir),
      covers_(options.stateDir, options.id, hasCovers(options)) {
  nextOpenAt_ = parts_.clock.nowMs();
  log("bridge " + options_.id + " on " + options_.port + " to " + brokerName_);
  if (const std::string said = ids_.load(bridge_, nextOpenAt_); !said.empty()) log(said);
  if (const std::string said = handOvers_.load(bridge_); !said.empty()) log(said);
  if (const std::string said = covers_.load(bridge_); !said.empty()) log(said);
}

// Remembers the last text for each subject and logs only a change. A port that fails the same way
// at every retry gives one line; once "open" has been logged in between, the same failure is
// logged again.
void Daemon::logOnce(const std::string& subject, const std::string& text) {
  std::string& last = said_[subject];
  if (last == text) return;
  last = text;
  log(text);
}

DaemonWait Daemon::waitFor() const {
  DaemonWait wait;
  wait.broker = parts_.client.waitFor();
  if (port_) wait.port = port_->waitHandle();
  if (phase_ == Phase::running) wait.waiter = lending_.descriptor(port_.get());
  if (local_) wait.local = local_->descriptors();
  const std::int64_t now = parts_.clock.nowMs();
  auto soonest = [&](std::optional<std::int64_t> at) {
    if (at && (!wait.deadline || *at < *wait.deadline)) wait.deadline = at;
  };
  soonest(wait.broker.deadline);
  soonest(bridge_.nextDeadline());
  if (!port_ && !lending_.lent() && !bridge_.finished() && phase_ != Phase::closing)
    soonest(nextOpenAt_);
  soonest(nextWatchdogAt_);
  soonest(lending_.nextTry());
  if (action_) {
    const card::LineStep step = action_->step();
    if (step.need == card::Need::read) soonest(step.deadlineMs);
    // What was read already and not yet taken, when a turn's steps ran out: the next turn.
    if (!inbox_.empty()) soonest(now);
  }
  soonest(ids_.nextWrite());
  if (port_) soonest(nextRetakeAt_);
  if (phase_ == Phase::starting || bridge_.hasRequest() ||
      (bridge_.finished() && phase_ == Phase::stopping))
    soonest(now);
  return wait;
}

void Daemon::turn(const TurnInput& in) {
  if (phase_ == Phase::done) return;
  const std::int64_t began = microsecondsNow();
  std::int64_t now = parts_.clock.nowMs();
  if (phase_ == Phase::starting) {
    phase_ = Phase::running;
    parts_.notifier.ready();
    if (parts_.watchdogMs) nextWatchdogAt_ = now;
  }
  if (in.stop && phase_ == Phase::running) {
    log(std::string("stopping (") + signalName(*in.stop) + ")");
    phase_ = Phase::stopping;
    stopAt_ = now;
    parts_.notifier.stopping();
    bridge_.stop();
  }
  // While an action is under way, what the port brought (a hang-up too) is for the action.
  if (!action_ && port_ && (in.port & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    bridge_.portLost("the port hung up");
    portGone("the port hung up");
  } else if (!action_ && port_ && (in.port & POLLIN) != 0) {
    // Bytes nobody asked for: dropped, as the next exchange would drop them.
    char buffer[256];
    const PortRead r = port_->read(buffer, sizeof buffer, 0);
    if (failed(r.error)) {
      bridge_.portLost(portErrorText(r.error));
      portGone(portErrorText(r.error));
    }
  }
  lendOrTakeBack(in, now);
  if (local_)
    for (const int fd : in.local) local_->onReadable(fd);
  parts_.client.turn(now, in.broker);
  brokerEvents();
  openPortIfDue(now);
  bridge_.tick();
  flush();
  runActions(parts_.clock.nowMs());
  if (lending_.asked() && !action_) lending_.lend(bridge_, port_, parts_.clock.nowMs());
  flush();
  now = parts_.clock.nowMs();
  if (phase_ == Phase::stopping && bridge_.finished()) {
    phase_ = Phase::closing;
    parts_.client.close(now, std::max(now + 100, stopAt_ + kStopBudgetMs));
  }
  if (const std::string said = ids_.keep(bridge_, now, phase_ == Phase::closing); !said.empty())
    log(said);
  if (const std::string said = handOvers_.keep(bridge_); !said.empty()) log(said);
  if (const std::string said = covers_.keep(bridge_, phase_ == Phase::closing); !said.empty())
    log(said);
  if (phase_ == Phase::closing) {
    parts_.client.turn(now, mqtt::ClientReady{});
    if (parts_.client.state() == mqtt::ConnectionState::closed) {
      phase_ = Phase::done;
      log("stopped");
    }
  }
  if (nextWatchdogAt_ && now >= *nextWatchdogAt_) {
    parts_.notifier.watchdog();
    nextWatchdogAt_ = now + *parts_.watchdogMs;
  }
  if (!action_) startBrokerAfterSetup(now);
  updateStatus();
  const std::int64_t took = microsecondsNow() - began;
  if (took > longestTurnUs_) {
    longestTurnUs_ = took;
    bridge_.setLongestTurnMs(static_cast<double>(took) / 1000);
  }
}

void Daemon::startBroker(std::int64_t now) {
  brokerStart_ = port_ ? BrokerStart::afterSetup : BrokerStart::started;
  if (brokerStart_ == BrokerStart::started) parts_.client.start(now);
}

// Once the first action on the port (the ring's setup) has ended, whatever came of it, or
// none is under way; a bridge stopped meanwhile has nothing to say to the broker.
void Daemon::startBrokerAfterSetup(std::int64_t now) {
  if (brokerStart_ != BrokerStart::afterSetup || phase_ != Phase::running) return;
  brokerStart_ = BrokerStart::started;
  parts_.client.start(now);
}

std::int64_t Daemon::microsecondsNow() const {
  return parts_.microseconds ? parts_.microseconds() : parts_.clock.nowMs() * 1000;
}

// A knock on the port's turn lends the line once the action in hand is done (this turn's);
// once lent, it is tried again until the run has let go.
void Daemon::lendOrTakeBack(const TurnInput& in, std::int64_t now) {
  if (port_ && phase_ == Phase::running && (in.waiter & POLLIN) != 0 && !lending_.lent() &&
      !lending_.asked() && port_->takeKnocks()) {
    if (options_.verbose) log("lending the port to a run that waits for it");
    lending_.ask(bridge_);
    return;
  }
  if (!lending_.lent() || now < *lending_.nextTry()) return;
  std::string why;
  switch (lending_.takeBack(bridge_, port_, parts_.opener, options_.port, now, why)) {
    case LineLending::Back::back:
      port_->setHoldNote("the MQTT bridge " + options_.id + ", until it stops");
      listenLocal();
      retakeNames(now);
      if (options_.verbose) log("the port is back from the run it was lent to");
      break;
    case LineLending::Back::gone:
      portGone(why);
      break;
    case LineLending::Back::stillLent:
      if (!why.empty()) log("the port is lent to " + why + " for longer than a run takes");
      break;
  }
}

void Daemon::openPortIfDue(std::int64_t now) {
  if (port_ && phase_ == Phase::running && nextRetakeAt_ && now >= *nextRetakeAt_) retakeNames(now);
  if (port_ || lending_.lent() || bridge_.finished() || phase_ == Phase::stopping ||
      now < nextOpenAt_)
    return;
  OpenedPort opened = card::openCardPort(parts_.opener, options_.port, DeviceNaming::posix, 0);
  if (opened.port) {
    lineWait_.end();
    port_ = std::move(opened.port);
    // What a schaltixctl that wants the port is told while it waits.
    port_->setHoldNote("the MQTT bridge " + options_.id + ", until it stops");
    logOnce("port", "port " + options_.port + " open");
    portStatus_.clear();
    openBackoffMs_ = 500;
    listenLocal();
    retakeNames(now);
    bridge_.portOpened();
  } else {
    const std::string why = portErrorText(opened.error);
    if (opened.error.status == PortStatus::busy && hold_ == PortHold::waiting) {
      logOnce("port", "cannot open " + options_.port + ": " + why +
                          "; not connecting to the broker until the port is ours");
      portStatus_ = "port " + options_.port + " " + why;
    } else {
      logOnce("port", "cannot open " + options_.port + ": " + why + "; trying again");
      portStatus_ = "cannot open " + options_.port + ": " + why;
    }
    nextOpenAt_ = now + reopenDelay(opened.error.status);
    if (opened.error.status == PortStatus::busy && hold_ == PortHold::waiting) return;
  }
  if (hold_ == PortHold::waiting) {
    hold_ = port_ ? PortHold::ours : PortHold::unavailable;
    startBroker(now);
  }
}

// After a line loss the bridge waits for the port's turn as a run does, not once in a while: a
// port that another run holds is tried as often as a run tries, with the bridge's wait said,
// so that the runs after that one let it go first. An absent device is looked for twice a
// second (a look is one stat), so that a pulse's end goes out soon after the line is back;
// other failures back off.
std::int64_t Daemon::reopenDelay(PortStatus status) {
  if (status == PortStatus::busy && hold_ != PortHold::waiting) {
    lineWait_.keep(options_.port);
    return kTakeBackEveryMs * 2;
  }
  lineWait_.end();
  if (status == PortStatus::notFound) return 500;
  const std::int64_t delay = openBackoffMs_;
  openBackoffMs_ = std::min<std::int64_t>(openBackoffMs_ * 2, 5000);
  return delay;
}

// A name a stranger held when the port was opened (the turn, which waiters knock on, or the
// door) is tried for again every second, so that the runs can reach the bridge once the
// stranger has gone.
void Daemon::retakeNames(std::int64_t now) {
  nextRetakeAt_.reset();
  const bool turn = port_->retakeTurn();
  if (!local_ && doorHeld_) listenLocal();
  if (!turn || doorHeld_) nextRetakeAt_ = now + kRetakeNamesMs;
}

// The socket is named after the device's number, which the system gives to the next device
// plugged in once ours has gone: it is open exactly while we hold this very device, so that a
// schaltixctl on another line never reaches our cards.
void Daemon::listenLocal() {
  struct stat held {};
  if (fstat(static_cast<int>(port_->waitHandle()), &held) != 0 || !S_ISCHR(held.st_mode)) {
    closeLocal();
    logOnce("local", "schaltixctl cannot reach this bridge: the port is no device");
    return;
  }
  if (local_ && local_->device() == held.st_rdev) return;
  closeLocal();
  std::string why;
  local_ = LocalServer::listen(held.st_rdev, options_.port, options_.id, why);
  doorHeld_ = !local_ && errno == EADDRINUSE;
  if (!local_) logOnce("local", "schaltixctl cannot reach this bridge: " + why);
}

// What the bridge answered the requests in hand goes out before the door closes.
void Daemon::closeLocal() {
  if (!local_) return;
  local_->pass(bridge_);
  local_.reset();
}

void Daemon::portGone(const std::string& why) {
  if (action_) {
    // The action under way cannot end on a port that is no more.
    card::ActionResult lost;
    lost.outcome = card::Outcome::lineFailed;
    lost.detail = why;
    action_.reset();
    bridge_.cardDone(lost);
  }
  inbox_.clear();
  closeLocal();
  port_.reset();
  logOnce("port", "port " + options_.port + " lost: " + why + "; trying again");
  portStatus_ = "port lost: " + why;
  nextOpenAt_ = parts_.clock.nowMs() + 500;
  openBackoffMs_ = 500;
}

void Daemon::brokerEvents() {
  for (mqtt::Event& e : parts_.client.take()) {
    switch (e.kind) {
      case mqtt::Event::Kind::message:
        bridge_.receive(bridge::Message{std::move(e.topic), std::move(e.payload), e.retained,
                                        std::move(e.responseTopic), std::move(e.correlationData)});
        break;
      case mqtt::Event::Kind::connected:
        logOnce("broker", "connected to " + brokerName_ + " (MQTT " + e.detail + ")");
        // The next run of tries may fall back again, and says so again.
        said_.erase("fallback");
        said_.erase("backlog");
        brokerStatus_ = "connected (MQTT " + e.detail + ")";
        bridge_.brokerConnected(e.detail);
        break;
      // Neither this nor refused calls brokerLost: that is for a connection that had been up.
      case mqtt::Event::Kind::couldNotConnect:
        logOnce("broker",
                "broker " + brokerName_ + ": could not connect: " + e.detail + "; trying again");
        brokerStatus_ = "could not connect: " + e.detail;
        break;
      case mqtt::Event::Kind::lost:
        logOnce("broker", "broker " + brokerName_ + ": the connection was lost: " + e.detail +
                              "; trying again");
        brokerStatus_ = "connection lost: " + e.detail;
        bridge_.brokerLost();
        break;
      case mqtt::Event::Kind::refused:
        logOnce("broker", "broker " + brokerName_ + ": the broker refused the connection: " +
                              e.detail + "; trying again");
        brokerStatus_ = "refused: " + e.detail;
        break;
      case mqtt::Event::Kind::fallback:
        // Said apart from how the try ends, so that a broker that takes only 3.1.1 and then
        // refuses the login does not have both said again at every try.
        logOnce("fallback", "broker " + brokerName_ + ": " + e.detail);
        break;
      case mqtt::Event::Kind::subscriptionDenied:
        log("the broker denies the subscription to " + e.topic + ": " + e.detail);
        bridge_.subscriptionDenied(e.topic, e.detail);
        break;
      case mqtt::Event::Kind::publicationDenied:
        log("the broker denies publishing to " + e.topic + ": " + e.detail);
        bridge_.publicationDenied(e.topic, e.detail);
        break;
    }
  }
}

// The action under way takes what the port brought; once it has its result, the bridge has it
// and the next action's frame goes out in the same turn, so that a queue of commands runs
// at the line's pace. Messages and signals are seen between any two answers.
void Daemon::runActions(std::int64_t now) {
  if (action_) driveAction(now);
  if (!action_) startAction(parts_.clock.nowMs());
}

void Daemon::startAction(std::int64_t now) {
  const std::optional<bridge::CardRequest> request = bridge_.nextRequest();
  if (!request) return;
  actionRequest_ = *request;
  card::ActionResult refused;
  refused.outcome = card::Outcome::lineFailed;
  if (!port_) {
    refused.detail = "the port is closed";
    return endAction(std::move(refused));
  }
  const std::uint32_t timeoutMs = askedTimeoutMs(request->timeoutMs, options_.timeoutMs);
  // The first answer is waited for as long as this ring needs, whatever the asker's wait:
  // through us, a run gets the answers it would get on the line, where its setup measures the
  // ring's delay.
  const std::uint32_t ringNeedsMs = (options_.timeoutMs * 2 + 2) / 3;
  const std::uint32_t answerDelayMs = std::max(port_->answerDelayMs(), ringNeedsMs);
  // A run that asks through us must not keep the line longer than the service manager's
  // watchdog allows; the bridge's own work (no timeout of its own) is never refused.
  if (request->timeoutMs != 0) {
    if (std::optional<std::string> why =
            refusalOf(*request, timeoutMs, answerDelayMs, parts_.watchdogMs)) {
      refused.outcome = card::Outcome::notConfirmed;
      refused.detail = std::move(*why);
      return endAction(std::move(refused));
    }
  }
  action_.emplace(*request, timeoutMs, answerDelayMs);
  inbox_.clear();
  driveAction(now);
}

// Each step the action asks for, as far as it can go now: a purge or a write at once, a read
// of what has come (the port is never waited on here), the silence once its deadline has
// passed. Bounded, so that a line that talks without end still lets the turn end.
void Daemon::driveAction(std::int64_t now) {
  constexpr int kStepsPerTurn = 2048;
  for (int steps = 0; action_ && steps < kStepsPerTurn; ++steps) {
    const card::LineStep step = action_->step();
    if (step.need == card::Need::finished) {
      // Only a setup measures the ring's delay; the others were given more than the port knew.
      if (actionRequest_.action == bridge::CardAction::setUpRing)
        port_->setAnswerDelayMs(action_->answerDelayMs());
      card::ActionResult result = action_->result();
      action_.reset();
      return endAction(std::move(result));
    }
    if (step.need == card::Need::purge) {
      inbox_.clear();
      action_->portDone(port_->purgeInput(), now);
      continue;
    }
    if (step.need == card::Need::write) {
      action_->portDone(port_->write(card::frameText(step)), now);
      continue;
    }
    if (inbox_.empty()) {
      char buffer[256];
      const PortRead got = port_->read(buffer, sizeof buffer, 0);
      if (failed(got.error)) {
        action_->readDone(got.error, {}, now);
        continue;
      }
      inbox_.assign(buffer, got.count);
    }
    if (!inbox_.empty()) {
      const std::size_t take = std::min(step.atMost, inbox_.size());
      const std::string bytes = inbox_.substr(0, take);
      inbox_.erase(0, take);
      action_->readDone({}, bytes, now);
      continue;
    }
    if (now < step.deadlineMs) return;
    action_->readDone({}, {}, now);
  }
}

void Daemon::endAction(card::ActionResult result) {
  const bridge::CardRequest& request = actionRequest_;
  if (options_.verbose)
    log(std::string(actionName(request.action)) + " card " + std::to_string(request.card) +
        " relays " + std::to_string(request.relays) + ": " + resultText(result));
  const bool lineFailed = result.outcome == card::Outcome::lineFailed;
  const std::string why = result.detail.empty() ? portErrorText(result.portError) : result.detail;
  bridge_.cardDone(result);
  startBrokerAfterSetup(parts_.clock.nowMs());
  // A port that failed without hanging up is no better: it is closed and opened again.
  if (lineFailed && port_) portGone(why);
}

void Daemon::flush() {
  // Local requests in, their answers out, in every flush.
  if (local_) local_->pass(bridge_);
  for (const std::string& notice : bridge_.takeNotices()) log(notice);
  for (const bridge::Publication& p : bridge_.takePublications()) {
    if (p.topic == eventTopic_ && parts_.client.waiting() >= kMaxWaitingForEvents) {
      logOnce("backlog",
              "the broker is behind with its acknowledgements: events are left out "
              "until it catches up");
      continue;
    }
    if (!parts_.client.publish(p.topic, p.payload, p.qos, p.retain, p.correlationData) &&
        options_.verbose)
      log("not published (no connection): " + p.topic);
  }
}

// Builds the whole line afresh each turn, for example "broker: not connected; line: up, 3 cards",
// and passes it on only when it differs from the last one, since a turn runs at every wake-up.
void Daemon::updateStatus() {
  std::string text;
  if (hold_ == PortHold::waiting && !portStatus_.empty()) {
    text = portStatus_ + "; waiting for it before connecting to the broker";
  } else {
    text = "broker: " + brokerStatus_ + "; line: " + (bridge_.lineUp() ? "up" : "down");
    if (!bridge_.lineUp() && !portStatus_.empty()) text += " (" + portStatus_ + ")";
    // How many cards answer tells at a glance that one fell silent or lost its power.
    if (const std::size_t cards = bridge_.ringSize(); bridge_.lineUp() && cards > 0)
      text += ", " + std::to_string(cards) + (cards == 1 ? " card" : " cards");
  }
  if (phase_ == Phase::stopping || phase_ == Phase::closing) text = "stopping; " + text;
  if (text == lastStatus_) return;
  lastStatus_ = text;
  parts_.notifier.status(text);
}

}  // namespace schaltix::daemon
