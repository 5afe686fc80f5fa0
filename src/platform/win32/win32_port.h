// The neutral port over Windows COM ports: CreateFileA, a DCB made from the settings, reads
// bounded by COMMTIMEOUTS. Runs of our programs that want the same port queue on a named
// mutex, and a port another program holds is tried again until the caller's wait is spent.
#pragma once

#include "platform/port.h"

namespace schaltix {

class Win32PortOpener final : public PortOpener {
 public:
  OpenedPort open(std::string_view path, const LineSettings& settings,
                  std::uint32_t waitMs) override;
};

// The queue's mutex for a port, "Global\schaltix-port-COM2": one name for each device, whatever
// the case or form ("COM2", "\\.\com2") it was given in, as Windows' device names ignore case
// and a mutex's name holds no backslash after its namespace.
std::string runLockName(std::string_view path);

}  // namespace schaltix
