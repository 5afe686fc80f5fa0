// Correct rounding of a decimal number to a double, by fast_float: the C++ library's own
// from_chars would bring its exception machinery into schaltix.exe with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace schaltix {

constexpr std::size_t kMaxNearestDoubleDigits = 801;

// The double nearest to the integer `digits` (decimal digits, the first not 0, at most
// kMaxNearestDoubleDigits of them) times 10^exponent; halfway cases go to the even one.
// Infinity beyond the largest double, 0 below half the smallest.
double nearestDouble(std::string_view digits, std::int64_t exponent);

}  // namespace schaltix
