#include "app/arguments.h"
#include "text/integer_text.h"

#include <gtest/gtest.h>

#include "case_name.h"

#include <string>
#include <vector>

namespace schaltix {
namespace {

struct Conversion {
  std::string text;
  std::int32_t integer;
  std::uint8_t byte;
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ToInteger : public ::testing::TestWithParam<Conversion> {};

TEST_P(ToInteger, GivesTheIntegerAndItsLowByte) {
  const auto& c = GetParam();
  EXPECT_EQ(toInteger(c.text), c.integer) << '"' << c.text << '"';
  EXPECT_EQ(toByte(toInteger(c.text)), c.byte) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToInteger,
    ::testing::Values(Conversion{"9", 9, 9}, Conversion{"09", 9, 9}, Conversion{" 7", 7, 7},
                      Conversion{"\t12", 12, 12}, Conversion{"\t&H10", 0, 0},
                      Conversion{"12abc", 12, 12}, Conversion{"0x10", 0, 0}, Conversion{"+5", 5, 5},
                      Conversion{"&H1F", 31, 31}, Conversion{"&hff", 255, 255},
                      Conversion{"&HFFFFFFFF", -1, 255}, Conversion{"&B1001", 9, 9},
                      Conversion{"&O17", 15, 15}, Conversion{"&17", 15, 15},
                      Conversion{"&X1", 0, 0}, Conversion{"&H", 0, 0}, Conversion{"&", 0, 0},
                      Conversion{"", 0, 0}, Conversion{"300", 300, 44}, Conversion{"256", 256, 0},
                      Conversion{"-1", -1, 255}, Conversion{"4294967296", -1, 255},
                      // Edge cases around the two branches.
                      Conversion{"   ", 0, 0}, Conversion{"&H100000001", 1, 1},
                      Conversion{"  &b11", 3, 3}, Conversion{"&o19", 1, 1}, Conversion{"&8", 0, 0},
                      Conversion{"&H-1", 0, 0}, Conversion{"& 7", 0, 0},
                      Conversion{"&hAbC", 0xABC, 0xBC}, Conversion{"-0", 0, 0},
                      Conversion{"4294967295", -1, 255}, Conversion{"2147483648", INT32_MIN, 0},
                      Conversion{"-4294967295", 1, 1}, Conversion{"99999999999999999999", -1, 255},
                      Conversion{"\n+3", 3, 3}, Conversion{"- 3", 0, 0}, Conversion{"3 1", 3, 3}),
    CaseName());

TEST(ArgumentText, GivesTheArgumentAtAPositionAndEmptyBeyondTheEnd) {
  std::vector<std::string> texts{"schaltix.exe", "3", "", "9"};
  std::vector<char*> vector;
  for (auto& text : texts) vector.push_back(text.data());
  vector.push_back(nullptr);
  const Arguments arguments{static_cast<int>(texts.size()), vector.data()};

  EXPECT_EQ(argumentText(arguments, 1), "3");
  EXPECT_EQ(argumentText(arguments, 2), "");
  EXPECT_EQ(argumentText(arguments, 3), "9");
  EXPECT_EQ(argumentText(arguments, 4), "");
  EXPECT_EQ(argumentText(arguments, 40), "");
  EXPECT_EQ(argumentText(Arguments{}, 1), "");
}

}  // namespace
}  // namespace schaltix
