// The four bytes the relay card understands: command, address, data and an XOR check.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace schaltix {

struct RelayFrame {
  std::uint8_t command = 0;
  std::uint8_t address = 0;
  std::uint8_t data = 0;
  std::uint8_t check = 0;
};

// Sent first: command 1 gives the first card on the line address 1.
inline constexpr RelayFrame kInitialisationFrame{1, 1, 1, 1};

// Each value reduced to its low byte; the check is the XOR of the three.
RelayFrame commandFrame(std::int32_t command, std::int32_t address, std::int32_t data);

// The frame in wire order.
std::array<char, 4> frameBytes(const RelayFrame& frame);

// Four bytes off the line, in wire order, as they came.
RelayFrame frameOf(const char* bytes);

// Whether the check byte is the XOR of the other three, as the card requires.
bool checkByteMatches(const RelayFrame& frame);

constexpr bool operator==(const RelayFrame& a, const RelayFrame& b) {
  return a.command == b.command && a.address == b.address && a.data == b.data && a.check == b.check;
}

}  // namespace schaltix
