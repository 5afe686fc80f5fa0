// The card's port: the name a user gives, the path it stands for, and the card's line settings.
// The same rules for every program, so that "ttyUSB0", "COM3" and "/dev/serial/by-id/..." name
// the same device to each of them.
#pragma once

#include <string>
#include <string_view>

#include "platform/port.h"

namespace schaltix::card {

// 19200 baud, 8 data bits, no parity, one stop bit, no handshake.
inline constexpr LineSettings kCardLine{};

struct PortPath {
  PortError error;   // badName when the name can name no device here
  std::string path;  // "/dev/ttyUSB0", "COM3", "\\.\COM12"
};

PortPath portPath(std::string_view name, DeviceNaming naming);

// The path of `name`, opened with the card's line settings.
OpenedPort openCardPort(PortOpener& opener, std::string_view name, DeviceNaming naming,
                        std::uint32_t waitMs);

}  // namespace schaltix::card
