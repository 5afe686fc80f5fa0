#include "text/nearest_double.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cstring>

namespace schaltix {

namespace {

// Beyond these the value is infinite or 0 whatever the digits, and fast_float reads them
// as such; the bound keeps the exponent's text short.
constexpr std::int64_t kExponentBound = 100'000;

// "e-12345" for -12345, into `text`; gives the characters written.
std::size_t exponentText(std::int64_t exponent, char* text) {
  char reversed[24];
  std::size_t length = 0;
  std::uint64_t magnitude =
      exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
  do {
    reversed[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t at = 0;
  text[at++] = 'e';
  if (exponent < 0) text[at++] = '-';
  while (length != 0) text[at++] = reversed[--length];
  return at;
}

}  // namespace

double nearestDouble(std::string_view digits, std::int64_t exponent) {
  if (digits.empty()) return 0;
  char text[kMaxNearestDoubleDigits + 24];
  std::memcpy(text, digits.data(), digits.size());
  std::size_t length = digits.size();
  length += exponentText(std::clamp(exponent, -kExponentBound, kExponentBound), text + length);
  double value = 0;
  fast_float::from_chars(text, text + length, value);
  return value;
}

}  // namespace schaltix
