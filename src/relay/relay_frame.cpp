/*
 * Converts a relay frame between field values and its four wire bytes, and computes or tests its
 * XOR check.
 */
#include "relay/relay_frame.h"

#include "text/integer_text.h"

namespace schaltix {

RelayFrame commandFrame(std::int32_t command, std::int32_t address, std::int32_t data) {
  // XOR works bit by bit, so reducing it last changes nothing: 257, 1, 2 give bytes 1, 1, 2 and
  // check 2.
  return {toByte(command), toByte(address), toByte(data), toByte(command ^ address ^ data)};
}

std::array<char, 4> frameBytes(const RelayFrame& frame) {
  return {static_cast<char>(frame.command), static_cast<char>(frame.address),
          static_cast<char>(frame.data), static_cast<char>(frame.check)};
}

RelayFrame frameOf(const char* bytes) {
  return {static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
          static_cast<std::uint8_t>(bytes[2]), static_cast<std::uint8_t>(bytes[3])};
}

bool checkByteMatches(const RelayFrame& frame) {
  return commandFrame(frame.command, frame.address, frame.data).check == frame.check;
}

}  // namespace schaltix
