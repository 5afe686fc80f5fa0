// The messages sent through libsystemd, which the .deb's bridge links.
#include <systemd/sd-daemon.h>

#include <string>

#include "daemon/service_notify.h"
#include "daemon/service_notify_send.h"

namespace schaltix::daemon {

void sendNotification(std::string_view assignments) {
  static_cast<void>(sd_notify(0, std::string(assignments).c_str()));
}

std::optional<std::int64_t> watchdogIntervalMs() {
  std::uint64_t us = 0;
  if (sd_watchdog_enabled(0, &us) <= 0 || us == 0) return std::nullopt;
  return static_cast<std::int64_t>(us / 1000);
}

}  // namespace schaltix::daemon
