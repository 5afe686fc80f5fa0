// Number texts read the way msvcrt's strtoul reads them, in 32 bits on every build (the
// Linux C library's strtoul works in 64 bits and would give other values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace schaltix {

struct UnsignedScan {
  std::uint32_t value = 0;
  std::size_t used = 0;  // characters taken; 0 when no digit was read
};

// Base 10: leading white space, an optional sign, decimal digits. A value above
// 4294967295 gives 4294967295; a minus sign negates modulo 2^32.
UnsignedScan scanUnsigned(std::string_view text);

}  // namespace schaltix
