// A port text (DeviceSpec) names a serial port and its line options in one text, such as
// "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serial/bounded_text.h"

namespace schaltix {

// A named device is at most this long; "COM4294967295:" is the longest numbered one.
constexpr std::size_t kMaxDeviceName = 127;
using DeviceName = BoundedText<kMaxDeviceName>;

enum class Parity { none, even, odd, space, mark };
enum class StopBits { one, oneAndHalf, two };

struct PortSettings {
  DeviceName deviceName;  // "COM2:" for numbered ports, else the text before the colon
  std::uint32_t port = 0;
  std::uint32_t speed = 300;
  std::uint32_t dataBits = 7;
  Parity parity = Parity::even;
  StopBits stopBits = StopBits::one;
  std::uint32_t ctsMs = 1000;
  std::uint32_t dsrMs = 1000;
  std::uint32_t cdMs = 0;
  std::uint32_t openMs = 0;
  bool suppressRts = false;
  bool textMode = false;
  bool checkParity = false;
  bool keepDtr = false;
  bool discardOnError = false;
  bool ignoreErrors = false;
  std::uint32_t irq = 0;
  std::uint32_t txQueue = 0;
  std::uint32_t rxQueue = 0;
};

struct ParsedDeviceSpec {
  int status = 0;  // 0, or 1 for a malformed text (settings then hold the defaults)
  PortSettings settings;
};

ParsedDeviceSpec parseDeviceSpec(std::string_view text);

}  // namespace schaltix
