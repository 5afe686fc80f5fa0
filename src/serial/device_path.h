// The path CreateFileA is given for the port that a port text names.
#pragma once

#include <string_view>

#include "serial/bounded_text.h"
#include "serial/device_spec.h"

namespace schaltix {

inline constexpr std::string_view kDeviceNamespace = "\\\\.\\";

struct DevicePath {
  int status = 0;  // 0, or 1 for a device name that is not a plain name
  BoundedText<kDeviceNamespace.size() + kMaxDeviceName> path;
};

// "COM1" to "COM9" as they are (the device name without its colon); higher numbers and named
// devices (port number 0) in the device namespace, "\\.\COM12", "\\.\vcom_a". A named device must
// be a plain name of letters, digits, '-', '_' and '.', so that only a device is ever opened, never
// a file.
DevicePath devicePath(const PortSettings& settings);

}  // namespace schaltix
