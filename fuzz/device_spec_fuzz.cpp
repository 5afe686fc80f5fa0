// Any text at all: the parse must not fault, and what it gives must hang together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serial/device_spec.h"

namespace {

using schaltix::ParsedDeviceSpec;
using schaltix::PortSettings;

void require(bool holds) {
  if (!holds) std::abort();
}

bool sameLine(const PortSettings& a, const PortSettings& b) {
  return a.port == b.port && a.speed == b.speed && a.dataBits == b.dataBits &&
         a.parity == b.parity && a.stopBits == b.stopBits && a.ctsMs == b.ctsMs &&
         a.dsrMs == b.dsrMs && a.cdMs == b.cdMs && a.openMs == b.openMs &&
         a.suppressRts == b.suppressRts && a.textMode == b.textMode &&
         a.checkParity == b.checkParity && a.keepDtr == b.keepDtr &&
         a.discardOnError == b.discardOnError && a.ignoreErrors == b.ignoreErrors &&
         a.irq == b.irq && a.txQueue == b.txQueue && a.rxQueue == b.rxQueue;
}

bool same(const ParsedDeviceSpec& a, const ParsedDeviceSpec& b) {
  return a.status == b.status && a.settings.deviceName == b.settings.deviceName &&
         sameLine(a.settings, b.settings);
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedDeviceSpec parsed = schaltix::parseDeviceSpec(text);
  require(same(parsed, schaltix::parseDeviceSpec(text)));

  // Keywords, port prefixes, parity letters and exponent letters take any case; only a
  // device name copied from the text keeps its own.
  const ParsedDeviceSpec shouted = schaltix::parseDeviceSpec(upper(text));
  require(shouted.status == parsed.status && sameLine(shouted.settings, parsed.settings));

  if (parsed.status != 0) {
    require(parsed.status == 1 && same(parsed, ParsedDeviceSpec{1, {}}));
    return 0;
  }

  const PortSettings& settings = parsed.settings;
  if (settings.port != 0) {
    require(settings.deviceName == "COM" + std::to_string(settings.port) + ":");
  } else {
    require(settings.deviceName.size() <= 127);
    require(text.substr(0, settings.deviceName.size() + 1) == settings.deviceName + ":");
  }

  // A comma at the end ends the parse like the end of the text.
  const ParsedDeviceSpec closed = schaltix::parseDeviceSpec(std::string(text) + ",");
  require(same(closed, parsed));
  return 0;
}
