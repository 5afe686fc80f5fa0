#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace schaltix::daemon {

namespace {

// The service manager reads a datagram of NAME=VALUE lines; an error is nothing the bridge
// could do better at, so it goes unsaid.
void send(const std::string& assignments) { static_cast<void>(sd_notify(0, assignments.c_str())); }

}  // namespace

void notifyReady() { send("READY=1"); }

void notifyStatus(std::string_view text) {
  std::string status = "STATUS=";
  for (const char c : text) status += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
  send(status);
}

void notifyWatchdog() { send("WATCHDOG=1"); }

void notifyStopping() { send("STOPPING=1"); }

std::optional<std::int64_t> watchdogIntervalMs() {
  std::uint64_t us = 0;
  if (sd_watchdog_enabled(0, &us) <= 0 || us == 0) return std::nullopt;
  return static_cast<std::int64_t>(us / 1000);
}

}  // namespace schaltix::daemon
