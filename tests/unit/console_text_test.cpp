#include "platform/console_text.h"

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

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TerminalMessage : public ::testing::TestWithParam<TextCase> {};

TEST_P(TerminalMessage, IsUtf8EndingInANewline) {
  EXPECT_EQ(terminalMessage(GetParam().windows1252), GetParam().utf8);
}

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

}  // namespace
}  // namespace schaltix
