#include "text/nearest_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/number_text.h"

namespace schaltix {
namespace {

// The C library's strtod on this machine rounds correctly and serves as the reference.
double reference(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The exact decimal expansion of a long double; 1200 digits hold every one of them that
// lies between two doubles.
std::string exactText(long double value) {
  std::vector<char> text(1300);
  std::snprintf(text.data(), text.size(), "%.1200Le", value);
  return text.data();
}

// Any finite positive double; every third a subnormal and every third one of the largest.
double randomDouble(std::mt19937_64& random, int i) {
  constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFu, kLargestBinade = 0x7FE0000000000000u;
  for (;;) {
    std::uint64_t bits = random() & 0x7FFFFFFFFFFFFFFFu;
    if (i % 3 == 1) bits &= kMantissa;
    if (i % 3 == 2) bits = (bits & kMantissa) | kLargestBinade;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value) && value != 0) return value;
  }
}

void expectSameAsReference(const std::string& text) {
  const DecimalScan scan = scanDecimal(text);
  EXPECT_EQ(scan.used, text.size()) << text;
  EXPECT_EQ(scan.value, reference(text)) << text;
}

// Halfway between two doubles is where rounding goes wrong first; just above and just below
// it the answer flips.
TEST(NearestDouble, RoundsTextsAroundHalfwayPointsAsTheReference) {
  std::mt19937_64 random(20130818);
  for (int i = 0; i < 300; ++i) {
    const double low = randomDouble(random, i);
    const double high = std::nextafter(low, HUGE_VAL);
    if (std::isinf(high)) continue;
    const long double halfway = (static_cast<long double>(low) + high) / 2;
    expectSameAsReference(exactText(halfway));
    expectSameAsReference(exactText(std::nextafter(halfway, 0.0L)));
    expectSameAsReference(exactText(std::nextafter(halfway, HUGE_VALL)));
  }
}

TEST(NearestDouble, RoundsShortTextsOfAnyMagnitudeAsTheReference) {
  std::mt19937_64 random(197720);
  std::uniform_int_distribution<int> length(1, 25), digit(0, 9), exponent(-350, 330);
  for (int i = 0; i < 2000; ++i) {
    std::string text(1, static_cast<char>('1' + digit(random) % 9));
    for (int n = length(random); n > 1; --n) text += static_cast<char>('0' + digit(random));
    text += "e" + std::to_string(exponent(random));
    expectSameAsReference(text);
  }
}

TEST(NearestDouble, EndsInInfinityAndZeroWhereTheDoublesEnd) {
  EXPECT_EQ(nearestDouble("17976931348623157", 292), 1.7976931348623157e308);
  EXPECT_EQ(nearestDouble("17976931348623159", 292), HUGE_VAL);  // past the halfway point
  EXPECT_EQ(nearestDouble("1", 309), HUGE_VAL);
  EXPECT_EQ(nearestDouble("5", -324), 4.9406564584124654e-324);  // the smallest subnormal
  EXPECT_EQ(nearestDouble("2", -324), 0.0);
  EXPECT_EQ(nearestDouble("1", -400), 0.0);
  EXPECT_EQ(nearestDouble("", 0), 0.0);
}

}  // namespace
}  // namespace schaltix
