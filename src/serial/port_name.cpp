#include "serial/port_name.h"

#include <charconv>

#include "text/ascii.h"

namespace schaltix {

std::optional<PortName> readPortName(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  PortName port;
  if (sameLetters(name, "SER")) {
    port.port = 1;
  } else if (startsWithLetters(name, "COM")) {
    std::uint64_t number = 0;
    for (const char c : name.substr(3)) {
      if (!isDigit(c)) return std::nullopt;
      number = number * 10 + static_cast<unsigned>(c - '0');
      // Wrapped round, the digits would name a port the user never asked for.
      if (number > 0xFFFFFFFFu) return std::nullopt;
    }
    port.port = static_cast<std::uint32_t>(number);
  }
  if (port.port == 0) {
    // Cut short, a named device would be another device.
    if (name.size() > kMaxDeviceName) return std::nullopt;
    port.deviceName = name;
    return port;
  }
  // "COM2:": the number without the leading zeros the user may have written.
  char digits[10];
  const char* const end = std::to_chars(digits, digits + sizeof digits, port.port).ptr;
  port.deviceName.append("COM");
  port.deviceName.append({digits, static_cast<std::size_t>(end - digits)});
  port.deviceName.append(":");
  return port;
}

}  // namespace schaltix
