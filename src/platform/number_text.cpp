/*
 * Reads an unsigned 32-bit number from the front of a text by hand, so that the C library's
 * integer width and locale play no part.
 */
#include "platform/number_text.h"

namespace schaltix {

namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

UnsignedScan scanUnsigned(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isCSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at >= text.size() || !isDigit(text[at])) return {};

  std::uint64_t value = 0;
  bool overflow = false;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    // Clamping at each step keeps the 64-bit value from wrapping, while the loop still counts the
    // remaining digits as used.
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  // Comes before the sign is applied: "-4294967296" gives 4294967295, whereas "-4294967295" gives
  // 1.
  if (overflow) return {0xFFFFFFFFu, at};
  const auto magnitude = static_cast<std::uint32_t>(value);
  return {negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude, at};
}

}  // namespace schaltix
