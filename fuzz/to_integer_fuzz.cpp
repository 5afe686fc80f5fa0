// Any argument text: the conversion must not fault, and must agree with plain arithmetic
// where the answer is plain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/integer_text.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// The value of a text of only decimal digits, or -1 when it is none or not below 2^31.
std::int64_t plainDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return -1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value < (std::int64_t{1} << 31) ? value : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int32_t value = schaltix::toInteger(text);
  require(value == schaltix::toInteger(text));
  require(value == schaltix::toInteger(" " + std::string(text)));

  if (const std::int64_t expected = plainDecimal(text); expected >= 0) {
    require(value == expected);
    require(schaltix::toInteger("-" + std::string(text)) == -expected);
  }

  // The radix letter after the ampersand takes either case.
  if (text.size() >= 2 && text[0] == '&' && text[1] >= 'a' && text[1] <= 'z') {
    std::string shouted(text);
    shouted[1] = static_cast<char>(shouted[1] - 'a' + 'A');
    require(schaltix::toInteger(shouted) == value);
  }
  return 0;
}
