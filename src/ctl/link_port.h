// For now, until each system's own binding of the port is in: the neutral port over the serial
// link and the Windows-shaped seam, with the queue of runs that the seam leaves to its callers
// on Windows. What it cannot learn from the seam it does not say: a failed open has no cause.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/port.h"

namespace schaltix::ctl {

// The run lock of a port on Windows, "Global\schaltix-port-COM2": one name per device,
// whatever the case or form it was given in. Empty for a path that names no device.
std::string runLockName(std::string_view path);

class LinkPortOpener : public PortOpener {
 public:
  explicit LinkPortOpener(Platform& platform) : platform_(platform) {}

  OpenedPort open(std::string_view path, const LineSettings& settings,
                  std::uint32_t waitMs) override;

 private:
  Platform& platform_;
};

}  // namespace schaltix::ctl
