// The numbers the user's command, address and data texts stand for.
#pragma once

#include <cstdint>
#include <string_view>

namespace schaltix {

// Decimal as strtoul reads it, or hexadecimal, octal or binary after "&H", "&O", "&B"
// ("&" and another character: octal from that character on). Never fails: a text
// without digits is 0. Wraps modulo 2^32.
std::int32_t toInteger(std::string_view text);

constexpr std::uint8_t toByte(std::int32_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

}  // namespace schaltix
