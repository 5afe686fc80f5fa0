// The port that a user's name for it stands for, by the same rule whether the name comes alone
// or before the options of a port text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serial/device_spec.h"

namespace schaltix {

// The port that a name, the part of a port text before its colon, stands for: "SER" is COM1,
// "COMn" (any case, leading zeros allowed) the numbered port n with the device name "COMn:",
// anything else a named device. Nothing for a name that holds a colon, a port number beyond
// 32 bits, or a named device too long to keep whole.
struct PortName {
  std::uint32_t port = 0;
  DeviceName deviceName;
};
std::optional<PortName> readPortName(std::string_view name);

}  // namespace schaltix
