#include "text/number_text.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/nearest_double.h"

namespace schaltix {

namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isExponentLetter(char c) { return c == 'e' || c == 'E' || c == 'd' || c == 'D'; }

std::size_t digitsFrom(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

// A double is fixed by its first 768 significant digits and whether any non-zero digit
// follows them, so a longer text is cut there with a 1 standing in for the rest.
constexpr std::size_t kKeptDigits = kMaxNearestDoubleDigits - 1;
// An exponent is read up to this bound, beyond the length of any text, so that adding the
// place of the point cannot overflow.
constexpr std::int64_t kExponentLimit = 100'000'000'000'000'000;

// The value of digits "whole.fraction" times 10^exponent, correctly rounded. Only the
// significant digits are kept, so that a text of any length fits a fixed buffer.
double decimalValue(std::string_view whole, std::string_view fraction, std::int64_t exponent) {
  char digits[kKeptDigits + 1];
  std::size_t length = 0;
  std::int64_t scale = exponent + static_cast<std::int64_t>(whole.size());  // of the point
  bool cut = false;
  auto take = [&](std::string_view part) {
    for (char c : part) {
      if (length == 0 && c == '0') {
        --scale;  // a leading zero only moves the point
      } else if (length < kKeptDigits) {
        digits[length++] = c;
      } else if (c != '0') {
        cut = true;
      }
    }
  };
  take(whole);
  take(fraction);
  if (cut) digits[length++] = '1';
  const auto kept = static_cast<std::int64_t>(length);
  return nearestDouble({digits, length}, scale - kept);
}

// Both readers begin alike: white space, then an optional sign. True for a minus.
bool skipSpaceAndSign(std::string_view text, std::size_t& at) {
  while (at < text.size() && isCSpace(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) return text[at++] == '-';
  return false;
}

}  // namespace

UnsignedScan scanUnsigned(std::string_view text) {
  std::size_t at = 0;
  const bool negative = skipSpaceAndSign(text, at);
  if (at >= text.size() || !isDigit(text[at])) return {};

  std::uint64_t value = 0;
  bool overflow = false;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  if (overflow) return {0xFFFFFFFFu, at};
  const auto magnitude = static_cast<std::uint32_t>(value);
  return {negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude, at};
}

DecimalScan scanDecimal(std::string_view text) {
  std::size_t at = 0;
  const bool negative = skipSpaceAndSign(text, at);

  const std::size_t wholeEnd = digitsFrom(text, at);
  const std::string_view whole = text.substr(at, wholeEnd - at);
  at = wholeEnd;
  std::string_view fraction;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fractionEnd = digitsFrom(text, at + 1);
    fraction = text.substr(at + 1, fractionEnd - at - 1);
    at = fractionEnd;
  }
  if (whole.empty() && fraction.empty()) return {};

  std::int64_t exponent = 0;
  if (at < text.size() && isExponentLetter(text[at])) {
    std::size_t digits = at + 1;
    const bool negativeExponent = digits < text.size() && text[digits] == '-';
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits < text.size() && isDigit(text[digits])) {
      at = digitsFrom(text, digits);
      for (char c : text.substr(digits, at - digits))
        exponent = std::min(exponent * 10 + (c - '0'), kExponentLimit);
      if (negativeExponent) exponent = -exponent;
    }
  }

  const double value = decimalValue(whole, fraction, exponent);
  return {negative ? -value : value, at};
}

}  // namespace schaltix
