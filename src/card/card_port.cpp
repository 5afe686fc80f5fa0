#include "card/card_port.h"

#include <cstdint>
#include <string>
#include <utility>

#include "serial/device_path.h"
#include "serial/device_spec.h"

namespace schaltix::card {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

PortPath badName() {
  PortPath path;
  path.error.status = PortStatus::badName;
  return path;
}

// The device a name stands for, as the serial layer's path rules take it: "SER" is COM1,
// "COMn" (any case, leading zeros allowed) the numbered port n, anything else a named device.
// A colon would start line options in a port text, so no name holds one.
bool readName(std::string_view name, PortSettings& settings) {
  if (name.find(':') != std::string_view::npos) return false;
  if (sameLetters(name, "SER")) {
    settings.port = 1;
  } else if (name.size() >= 3 && sameLetters(name.substr(0, 3), "COM")) {
    std::uint64_t port = 0;
    for (const char c : name.substr(3)) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Wrapped round, the digits would name a port the user never asked for.
      if (port > 0xFFFFFFFFu) return false;
    }
    settings.port = static_cast<std::uint32_t>(port);
  }
  if (settings.port == 0) {
    // Cut short, a named device would be another device.
    if (name.size() > kMaxDeviceName) return false;
    settings.deviceName = name;
    return true;
  }
  settings.deviceName = "COM" + std::to_string(settings.port) + ":";
  return true;
}

}  // namespace

PortPath portPath(std::string_view name, DeviceNaming naming) {
  PortSettings settings;
  if (!readName(name, settings)) return badName();
  const DevicePath device = devicePath(settings, naming);
  if (device.status != 0) return badName();
  PortPath path;
  path.path = std::string(device.path.view());
  return path;
}

OpenedPort openCardPort(PortOpener& opener, std::string_view name, DeviceNaming naming,
                        std::uint32_t waitMs) {
  PortPath path = portPath(name, naming);
  if (failed(path.error)) return {nullptr, std::move(path.error)};
  return opener.open(path.path, kCardLine, waitMs);
}

}  // namespace schaltix::card
