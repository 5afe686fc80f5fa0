/*
 * Runs a table of texts through scanDecimal and checks both halves of its answer: the value, and
 * how many characters it took. Both are needed, since a text with no number and a text that says
 * zero give the same value and differ only in the count. The table covers signs, exponents,
 * overflow, rounding and very long digit runs.
 */
#include "text/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace schaltix {
namespace {

struct DecimalCase {
  std::string text;
  double value;
  // Counts from the start of the text, leading white space and sign included: two spaces, a tab, a
  // newline, "+" and "2" make 6. It is 0 when no digit was found.
  std::size_t used;
};

// 1 + 2^-53 lies halfway between 1 and the next double and goes to 1, the even one; a
// digit further on tips it over.
const std::string kHalfUlpAboveOne = "1.00000000000000011102230246251565404236316680908203125";

TEST(ScanDecimal, ReadsAsMsvcrtStrtod) {
  const std::vector<DecimalCase> cases{
      {"1", 1, 1},
      {"1.5", 1.5, 3},
      {"  \t\n+2", 2, 6},
      {"-1.5", -1.5, 4},
      {"1.", 1, 2},
      {".5", 0.5, 2},
      {"007.250", 7.25, 7},
      {"15e-1", 1.5, 5},
      {"0.2E+1", 2, 6},
      {"15d-1", 1.5, 5},
      {"2D0", 2, 3},
      {"1e", 1, 1},
      {"1e+", 1, 1},
      {"1.5 ", 1.5, 3},
      {"1,5", 1, 1},
      {"", 0, 0},
      {".", 0, 0},
      {"+", 0, 0},
      {"-.e1", 0, 0},
      {"e1", 0, 0},
      {"0x1p0", 0, 1},
      {"inf", 0, 0},
      {"nan", 0, 0},
      {"1e400", HUGE_VAL, 5},
      {"-1e400", -HUGE_VAL, 6},
      {"1e-400", 0, 6},
      {"1e99999999999999999999999", HUGE_VAL, 25},
      {"0e99999999999999999999999", 0, 25},
      {"1.0000000000000002", 1.0000000000000002, 18},
      {"2.0000000000000001", 2, 18},
      {kHalfUlpAboveOne, 1, kHalfUlpAboveOne.size()},
      {kHalfUlpAboveOne + "1", std::nextafter(1.0, 2.0), kHalfUlpAboveOne.size() + 1},
      // Longer than any double needs: the digits far out still decide the rounding.
      {kHalfUlpAboveOne + std::string(2000, '0') + "1", std::nextafter(1.0, 2.0),
       kHalfUlpAboveOne.size() + 2001},
      {"1." + std::string(5000, '0'), 1, 5002},
      {std::string(5000, '0') + "1.5", 1.5, 5003},
      {"0." + std::string(5000, '0') + "15e5001", 1.5, 5009},
      {"1" + std::string(5000, '0') + "e-5000", 1, 5007},
  };
  // EXPECT_EQ compares the doubles exactly, so a result one step off fails.
  for (const DecimalCase& c : cases) {
    const DecimalScan scan = scanDecimal(c.text);
    EXPECT_EQ(scan.used, c.used) << "text '" << c.text << "'";
    EXPECT_EQ(scan.value, c.value) << "text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace schaltix
