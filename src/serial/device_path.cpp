/*
 * Turns port settings into the path text to open, by the Windows or the POSIX rule. Port number 0
 * means the device name decides and is checked; on POSIX any other number makes the path by
 * itself. A refused name comes back as status 1 with an empty path.
 */
#include "serial/device_path.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"

namespace schaltix {

namespace {

bool isNameCharacter(char c) {
  return isLower(c) || isUpper(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
}

// Dots alone would name the namespace itself, or the folder above it, rather than a device in it.
bool isPlainName(std::string_view name) {
  // all_of accepts an empty name; the search for a character other than a dot then refuses it.
  return std::all_of(name.begin(), name.end(), isNameCharacter) &&
         name.find_first_not_of('.') != std::string_view::npos;
}

DevicePath windowsPath(const PortSettings& settings) {
  std::string_view name = settings.deviceName;
  const bool named = settings.port == 0;
  if (named && !isPlainName(name)) return {1, {}};
  if (!named && !name.empty() && name.back() == ':') name.remove_suffix(1);  // "COM12:"

  DevicePath path;
  if (named || settings.port > 9) path.path.append(kDeviceNamespace);
  path.path.append(name);
  return path;
}

DevicePath posixPath(const PortSettings& settings) {
  DevicePath path;
  if (settings.port != 0) {
    char digits[10];
    // Ten digits hold even 4294967295, and to_chars writes no zero byte, so the length comes from
    // end.
    const char* const end = std::to_chars(digits, digits + sizeof digits, settings.port - 1).ptr;
    path.path.append(kBuiltInPort);
    path.path.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return path;
  }
  const std::string_view name = settings.deviceName;
  if (!name.empty() && name.front() == '/') {
    path.path.append(name);
  } else if (isPlainName(name)) {
    path.path.append(kDeviceDirectory);
    path.path.append(name);
  } else {
    path.status = 1;
  }
  return path;
}

}  // namespace

DevicePath devicePath(const PortSettings& settings, DeviceNaming naming) {
  return naming == DeviceNaming::windows ? windowsPath(settings) : posixPath(settings);
}

}  // namespace schaltix
