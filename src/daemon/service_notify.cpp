#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace schaltix::daemon {

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view status) {
  sd_notify(0, ("STATUS=" + std::string(status)).c_str());
}

void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

std::optional<std::int64_t> watchdogIntervalMs() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return static_cast<std::int64_t>(usec / 2000);
}

}  // namespace schaltix::daemon
