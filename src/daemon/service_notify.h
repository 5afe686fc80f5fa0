// What systemd is told about the daemon (READY, STATUS, WATCHDOG); nothing when it was not
// started by systemd.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace schaltix::daemon {

void notifyReady();
void notifyStatus(std::string_view status);
void notifyWatchdog();
// How often systemd wants WATCHDOG=1 (half its limit); none when it watches nothing.
std::optional<std::int64_t> watchdogIntervalMs();

}  // namespace schaltix::daemon
