// The path the port is opened by, for the port that a port text names.
#pragma once

#include <string_view>

#include "platform/platform.h"
#include "serial/bounded_text.h"
#include "serial/device_spec.h"

namespace schaltix {

inline constexpr std::string_view kDeviceNamespace = "\\\\.\\";
inline constexpr std::string_view kDeviceDirectory = "/dev/";
inline constexpr std::string_view kBuiltInPort = "/dev/ttyS";

// The path's room, below, is the longer prefix and any device name; a built-in port's path,
// with its number of up to ten digits, fits in it too.
static_assert(kDeviceDirectory.size() >= kDeviceNamespace.size());
static_assert(kDeviceDirectory.size() + kMaxDeviceName >= kBuiltInPort.size() + 10);

struct DevicePath {
  int status = 0;  // 0, or 1 for a device name that cannot be opened as a device
  BoundedText<kDeviceDirectory.size() + kMaxDeviceName> path;
};

// Windows: "COM1" to "COM9" as they are (the device name without its colon); higher numbers and
// named devices (port number 0) in the device namespace, "\\.\COM12", "\\.\vcom_a".
// POSIX: COMn is the built-in port /dev/ttyS(n-1), as Linux numbers them from 0; a named device
// is an absolute path as it stands, or a name in /dev, "ttyUSB0" being "/dev/ttyUSB0".
// A name that is not a path must be a plain name of letters, digits, '-', '_' and '.', so that
// only a device is ever opened, never a file elsewhere.
DevicePath devicePath(const PortSettings& settings, DeviceNaming naming);

}  // namespace schaltix
