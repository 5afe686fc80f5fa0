/*
 * Checks the two conversions that make text fit for a terminal. terminalMessage turns Windows-1252
 * bytes into UTF-8 and ends them with a newline; shownAsTyped passes well-formed UTF-8 and writes
 * control characters and malformed bytes as visible \x escapes. Each has a case struct, a
 * parameterized fixture and a table of rows that one test body compares byte for byte.
 */
#include "text/console_text.h"

#include <ostream>

#include <gtest/gtest.h>

#include "case_name.h"

namespace schaltix {
namespace {

struct TextCase {
  const char* name;
  std::string_view windows1252;
  std::string_view utf8;
};

// gtest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of TextCase;
// without it a failure would dump the struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TerminalMessage : public ::testing::TestWithParam<TextCase> {};

TEST_P(TerminalMessage, IsUtf8EndingInANewline) {
  EXPECT_EQ(terminalMessage(GetParam().windows1252), GetParam().utf8);
}

// Literals are split after an escape such as \xD6 because a hex escape swallows the hex digits
// behind it, here the f of "ffnen". Byte 0x80 becomes U+20AC, so E2 82 AC; 0x81 has no
// Windows-1252 character and becomes U+0081, so C2 81.
INSTANTIATE_TEST_SUITE_P(
    Texts, TerminalMessage,
    ::testing::Values(TextCase{"open_failure",
                               "Fehler beim \xD6"
                               "ffnen:   Com2",
                               "Fehler beim \xC3\x96"
                               "ffnen:   Com2\n"},
                      TextCase{"ends_in_newline", "Aufruf:\n", "Aufruf:\n"},
                      TextCase{"latin_1_range", "\xA0\xE4\xFF", "\xC2\xA0\xC3\xA4\xC3\xBF\n"},
                      TextCase{"differs_from_latin_1", "\x80\x84\x8A\x96\x9F",
                               "\xE2\x82\xAC\xE2\x80\x9E\xC5\xA0\xE2\x80\x93\xC5\xB8\n"},
                      TextCase{"undefined_bytes_stay_controls", "\x81\x8D\x8F\x90\x9D",
                               "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\n"},
                      TextCase{"ascii_as_it_is", "\t COM2 <>&\x7F", "\t COM2 <>&\x7F\n"}),
    CaseName());

struct TypedCase {
  const char* name;
  std::string_view typed;
  std::string_view shown;
};

void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class ShownAsTyped : public ::testing::TestWithParam<TypedCase> {};

TEST_P(ShownAsTyped, PassesUtf8AndEscapesWhatCouldSteerTheTerminal) {
  EXPECT_EQ(shownAsTyped(GetParam().typed), GetParam().shown);
}

// C2 9B is well-formed but encodes the control U+009B, so both bytes are escaped. F4 90 80 80
// would be 0x110000, one past the last code point. A typed backslash stays single, so the output
// cannot be turned back into the input.
INSTANTIATE_TEST_SUITE_P(
    Names, ShownAsTyped,
    ::testing::Values(TypedCase{"utf_8_as_typed", "/dev/serial/by-id/usb-M\xC3\xBCller",
                                "/dev/serial/by-id/usb-M\xC3\xBCller"},
                      TypedCase{"four_byte_sequence", "\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C"},
                      TypedCase{"escape_sequence", "x\x1b[2Jy", "x\\x1b[2Jy"},
                      TypedCase{"newline_tab_delete", "a\nb\tc\x7F", "a\\x0ab\\x09c\\x7f"},
                      TypedCase{"c1_control_in_utf_8",
                                "\xC2\x9B"
                                "31m",
                                "\\xc2\\x9b"
                                "31m"},
                      TypedCase{"windows_1252_byte", "M\xFCller", "M\\xfcller"},
                      TypedCase{"raw_c1_byte",
                                "\x9B"
                                "31m",
                                "\\x9b"
                                "31m"},
                      TypedCase{"cut_short", "ab\xC3", "ab\\xc3"},
                      TypedCase{"overlong_slash", "\xC0\xAF", "\\xc0\\xaf"},
                      TypedCase{"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                      TypedCase{"beyond_unicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      TypedCase{"backslash_as_it_is", "a\\x1b", "a\\x1b"},
                      TypedCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace schaltix
