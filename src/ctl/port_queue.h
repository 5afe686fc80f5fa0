// How a run of schaltixctl gets its port when other runs, or other programs, want it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "serial/serial_link.h"

namespace schaltix::ctl {

// On Windows a run waits this long at most, for the runs ahead of it and for a port that
// another program holds.
constexpr std::uint32_t kHeldPortWaitMs = 5000;
constexpr std::uint32_t kHeldPortPauseMs = 10;

// openQueued's status when the runs ahead still had the port after kHeldPortWaitMs; the port
// is then not opened, as two runs talking to the card at once would garble each other.
constexpr int kStatusStillQueued = 20;

// The run lock of a port on Windows, "Global\schaltix-port-COM2": one name per device,
// whatever the case or form it was given in. Empty for a port that names no device.
std::string runLockName(std::string_view port);

// The place in the queue, held until the run ends.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // Waits up to `ms` for the runs ahead; false when the time ran out first.
  bool take(Platform& platform, const std::string& name, std::uint32_t ms);

 private:
  Platform* platform_ = nullptr;
  Handle lock_ = nullptr;
  bool held_ = false;
};

// Opens the port with the card's line settings (a serial status, kStatusOk when open, or
// kStatusStillQueued). On Windows it first queues behind the other runs of schaltixctl for the
// port, then tries a port that another program holds again until kHeldPortWaitMs have passed
// in all. On Linux the binding's open does the queueing.
int openQueued(Platform& platform, SerialLink& link, std::string_view port, RunLock& lock);

}  // namespace schaltix::ctl
