#include "daemon/daemon_run.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/service_notify.h"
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

class SystemdNotifier : public Notifier {
 public:
  void ready() override { notifyReady(); }
  void status(std::string_view text) override { notifyStatus(text); }
  void watchdog() override { notifyWatchdog(); }
  void stopping() override { notifyStopping(); }
};

void logLine(const std::string& text) {
  std::fprintf(stderr, "schaltix-mqtt: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int runDaemon(const Options& o, Environment& env) {
  std::string error;
  const std::unique_ptr<mqtt::Client> client =
      mqtt::makeClient(brokerOptions(o, env.password, env.version), error);
  if (!client) {
    logLine("cannot start the broker connection: " + error);
    return 1;
  }
  SteadyClock clock;
  SystemdNotifier notifier;
  // Fed at half the limit, so that one slow turn never lets the service manager kill us.
  std::optional<std::int64_t> watchdogMs = watchdogIntervalMs();
  if (watchdogMs) watchdogMs = std::max<std::int64_t>(*watchdogMs / 2, 1);
  const auto microseconds = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const DaemonParts parts{env.opener, *client, clock, notifier, logLine, watchdogMs, microseconds};
  Daemon daemon(o, env.version, parts);

  while (!daemon.done()) {
    const DaemonWait wait = daemon.waitFor();
    std::vector<pollfd> watch = {
        {env.signalDescriptor, POLLIN, 0},
        {wait.broker.socket, static_cast<short>(POLLIN | (wait.broker.write ? POLLOUT : 0)), 0},
        {wait.broker.lookup, POLLIN, 0},
        {static_cast<int>(wait.port), POLLIN, 0},
        {static_cast<int>(wait.waiter), POLLIN, 0}};
    for (const int fd : wait.local) watch.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (wait.deadline)
      timeout =
          static_cast<int>(std::clamp<std::int64_t>(*wait.deadline - clock.nowMs(), 0, 60000));
    const int ready = ::poll(watch.data(), watch.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      logLine(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    TurnInput in;
    if ((watch[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (read(env.signalDescriptor, &info, sizeof info) == sizeof info)
        in.stop = static_cast<int>(info.ssi_signo);
    }
    const short b = ready > 0 ? watch[1].revents : 0;
    in.broker.readable = (b & POLLIN) != 0;
    in.broker.writable = (b & POLLOUT) != 0;
    in.broker.failed = (b & (POLLERR | POLLHUP)) != 0;
    in.broker.lookup = ready > 0 && (watch[2].revents & POLLIN) != 0;
    in.port = ready > 0 ? watch[3].revents : 0;
    in.waiter = ready > 0 ? watch[4].revents : 0;
    for (std::size_t i = 5; ready > 0 && i < watch.size(); ++i)
      if (watch[i].revents != 0) in.local.push_back(watch[i].fd);
    daemon.turn(in);
  }
  return 0;
}

}  // namespace schaltix::daemon
