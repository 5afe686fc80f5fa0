// Character classes of the ASCII range alone, as the program's texts and Windows' device names
// use them: never the C library's, whose answers follow the locale.
#pragma once

#include <string_view>

namespace schaltix {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The same letters whatever their case, as Windows compares its device names and keywords.
constexpr bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

constexpr bool startsWithLetters(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameLetters(text.substr(0, prefix.size()), prefix);
}

}  // namespace schaltix
