// Number texts read the way msvcrt's strtoul and strtod read them, with the same results on
// every build (the Linux C library's strtoul works in 64 bits, and both builds' strtod take
// hexadecimal, "inf" and "nan", which msvcrt's does not).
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

struct DecimalScan {
  double value = 0;
  std::size_t used = 0;  // characters taken; 0 when no digit was read
};

// Leading white space, an optional sign, digits with an optional fraction, and an optional
// exponent after e, E, d or D (an exponent letter without digits is not taken). The value
// is the text's decimal value rounded to the nearest double; out of range it is infinite
// or 0.
DecimalScan scanDecimal(std::string_view text);

}  // namespace schaltix
