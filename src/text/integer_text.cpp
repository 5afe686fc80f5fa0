#include "text/integer_text.h"

#include "text/number_text.h"

namespace schaltix {

namespace {

// The digit's value in the radix, or -1 when it is no digit of that radix.
int digitValue(char c, unsigned radix) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

std::int32_t radixNumber(std::string_view digits, unsigned radix) {
  std::uint32_t result = 0;
  for (char c : digits) {
    const int digit = digitValue(c, radix);
    if (digit < 0) break;
    result = result * radix + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::int32_t>(result);
}

}  // namespace

std::int32_t toInteger(std::string_view text) {
  // Only spaces here: a tab keeps an ampersand number out of the radix branch.
  const auto start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);

  if (text.size() >= 2 && text[0] == '&') {
    switch (text[1]) {
      case 'H':
      case 'h':
        return radixNumber(text.substr(2), 16);
      case 'O':
      case 'o':
        return radixNumber(text.substr(2), 8);
      case 'B':
      case 'b':
        return radixNumber(text.substr(2), 2);
      default:
        return radixNumber(text.substr(1), 8);
    }
  }
  return static_cast<std::int32_t>(scanUnsigned(text).value);
}

}  // namespace schaltix
