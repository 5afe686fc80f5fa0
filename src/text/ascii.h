// Character classes of the ASCII range alone, as the program's texts and Windows' device names
// use them: never the C library's, whose answers follow the locale.
#pragma once

namespace schaltix {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace schaltix
