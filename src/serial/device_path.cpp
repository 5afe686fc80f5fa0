#include "serial/device_path.h"

#include <algorithm>

namespace schaltix {

namespace {

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Dots alone would name the namespace itself rather than a device in it.
bool isPlainName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), isNameCharacter) &&
         name.find_first_not_of('.') != std::string_view::npos;
}

}  // namespace

DevicePath devicePath(const PortSettings& settings) {
  std::string_view name = settings.deviceName;
  const bool named = settings.port == 0;
  if (named && !isPlainName(name)) return {1, {}};
  if (!named && !name.empty() && name.back() == ':') name.remove_suffix(1);  // "COM12:"

  DevicePath path;
  if (named || settings.port > 9) path.path.append(kDeviceNamespace);
  path.path.append(name);  // fits: the path has room for the namespace and any device name
  return path;
}

}  // namespace schaltix
