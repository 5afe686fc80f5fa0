#include "platform/console_text.h"

#include <cstdint>

namespace schaltix {

namespace {

// 0x80 to 0x9F, where Windows-1252 differs from Latin-1. The five bytes it leaves undefined
// stay the control characters of the same number, as Windows converts them.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void appendUtf8(std::string& text, char16_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string terminalMessage(std::string_view windows1252) {
  std::string text;
  text.reserve(windows1252.size() + windows1252.size() / 8 + 1);
  for (const char c : windows1252) {
    const auto byte = static_cast<std::uint8_t>(c);
    appendUtf8(text, byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : char16_t{byte});
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace schaltix
