#include "platform/win32/win32_port_list.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace schaltix {

namespace {

// A list of device names grows with the devices; more than this is not a machine's.
constexpr DWORD kMostListBytes = 1u << 22;

// "COM3" is 3; nothing for any other name ("COM", "COM3X", "CONIN$").
std::optional<std::uint64_t> comNumber(std::string_view name) {
  if (name.size() <= 3 || name.size() > 13 || !startsWithLetters(name, "COM")) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : name.substr(3)) {
    if (!isDigit(c)) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number;
}

// The names QueryDosDevice gives for `name` (all of them for null), a NUL after each.
std::string dosDevices(const char* name) {
  std::string list(name == nullptr ? 16384 : MAX_PATH, '\0');
  for (;;) {
    const DWORD got = QueryDosDeviceA(name, list.data(), static_cast<DWORD>(list.size()));
    if (got != 0) {
      list.resize(got);
      return list;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || list.size() >= kMostListBytes) return {};
    list.resize(list.size() * 2);
  }
}

}  // namespace

std::vector<ListedPort> Win32PortLister::list() {
  const std::string names = dosDevices(nullptr);
  std::vector<std::pair<std::uint64_t, ListedPort>> found;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string_view name(names.data() + at, end - at);
    at = end + 1;
    const std::optional<std::uint64_t> number = comNumber(name);
    // The list joins the session's names and the global ones, where a name can stand twice.
    if (!number || std::any_of(found.begin(), found.end(),
                               [&](const auto& seen) { return seen.first == *number; }))
      continue;
    ListedPort port;
    port.name = std::string(name);
    const std::string targets = dosDevices(port.name.c_str());
    port.target = targets.substr(0, targets.find('\0'));
    found.emplace_back(*number, std::move(port));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ListedPort> ports;
  for (auto& [number, port] : found) ports.push_back(std::move(port));
  return ports;
}

}  // namespace schaltix
