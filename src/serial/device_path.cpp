#include "serial/device_path.h"

#include <algorithm>
#include <string_view>

namespace schaltix {

namespace {

constexpr std::string_view kDeviceNamespace = "\\\\.\\";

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
  if (settings.port == 0) {
    if (!isPlainName(settings.deviceName)) return {1, {}};
    return {0, std::string(kDeviceNamespace) + settings.deviceName};
  }
  std::string_view name = settings.deviceName;  // "COM12:"
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return {0,
          (settings.port <= 9 ? std::string() : std::string(kDeviceNamespace)) + std::string(name)};
}

}  // namespace schaltix
