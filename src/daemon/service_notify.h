// What the service manager is told of the bridge, when it started the bridge as a service of
// Type=notify: ready, a one-line status, that the loop still turns, and that it stops. Outside
// such a service (no NOTIFY_SOCKET) each call does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace schaltix::daemon {

// Once the loop runs: the service is started, and units ordered after it may start.
void notifyReady();

// What `systemctl status` shows beside the unit, such as the broker's and the line's state.
// One line: a line end in `text` is sent as a space, so that it cannot say more than a status.
void notifyStatus(std::string_view text);

// The loop is still turning; at least every half of watchdogIntervalMs().
void notifyWatchdog();

// The stop has begun (pulses are being ended, the broker told "offline").
void notifyStopping();

// The watchdog's timeout of this process (WatchdogSec=), in milliseconds, or nothing when the
// service manager watches nothing.
std::optional<std::int64_t> watchdogIntervalMs();

}  // namespace schaltix::daemon
