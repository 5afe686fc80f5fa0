// The card's port: the names each program takes, and the open with the card's line.
#include "card/card_port.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "serial/device_path.h"
#include "serial/device_spec.h"

namespace schaltix::card {
namespace {

using testing::FakeLine;
using testing::FakeOpener;
using testing::VirtualClock;

// One name as a user may give it, and the path it must lead to under each naming.
struct NameCase {
  const char* name;
  const char* windows;  // the path, or "" for a name that names no device there
  const char* posix;
};

// The parameterised tests are registered as Names/PortNames, so they do not clash with the plain
// TEST further down that uses the suite name PortNames without this fixture.
class PortNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNames, NameTheDeviceTheyNamedBefore) {
  const NameCase& c = GetParam();
  for (const auto& [naming, expected] :
       {std::pair{DeviceNaming::windows, c.windows}, std::pair{DeviceNaming::posix, c.posix}}) {
    const PortPath path = portPath(c.name, naming);
    // An empty expected path stands for a refusal, so only the status is compared; the path is
    // printed to show what was wrongly accepted.
    if (*expected == 0) {
      EXPECT_EQ(path.error.status, PortStatus::badName) << path.path;
      continue;
    }
    EXPECT_EQ(path.error.status, PortStatus::ok);
    EXPECT_EQ(path.path, expected);
  }
}

// Parentheses are needed here: with braces the string would hold just two characters, one of code
// 127 and an 'a'.
const std::string kLongest(127, 'a');
const std::string kTooLong(128, 'a');

// COM numbers count from 1 and ttyS numbers from 0, so COM2 is /dev/ttyS1. From COM10 on, Windows
// needs the device prefix. Leading zeros are dropped, as in COM012, and the largest number is
// 4294967295, the top of 32 bits; one more is refused. COM0 is no numbered port and is taken as a
// plain name. A path starting with a slash is accepted only under the posix naming.
INSTANTIATE_TEST_SUITE_P(
    Names, PortNames,
    ::testing::Values(
        NameCase{"COM2", "COM2", "/dev/ttyS1"}, NameCase{"com2", "COM2", "/dev/ttyS1"},
        NameCase{"COM9", "COM9", "/dev/ttyS8"}, NameCase{"COM10", "\\\\.\\COM10", "/dev/ttyS9"},
        NameCase{"COM012", "\\\\.\\COM12", "/dev/ttyS11"},
        NameCase{"COM4294967295", "\\\\.\\COM4294967295", "/dev/ttyS4294967294"},
        NameCase{"COM4294967296", "", ""}, NameCase{"SER", "COM1", "/dev/ttyS0"},
        NameCase{"ser", "COM1", "/dev/ttyS0"}, NameCase{"COM", "\\\\.\\COM", "/dev/COM"},
        NameCase{"COM0", "\\\\.\\COM0", "/dev/COM0"}, NameCase{"COM2X", "", ""},
        NameCase{"Com2:", "", ""}, NameCase{"Port6", "\\\\.\\Port6", "/dev/Port6"},
        NameCase{"ttyUSB0", "\\\\.\\ttyUSB0", "/dev/ttyUSB0"},
        NameCase{"/dev/ttyUSB0", "", "/dev/ttyUSB0"},
        NameCase{"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "",
                 "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        NameCase{"\\\\.\\COM12", "", ""}, NameCase{"ab", "\\\\.\\ab", "/dev/ab"},
        NameCase{"", "", ""}, NameCase{"..", "", ""}, NameCase{"...", "", ""},
        NameCase{"a b", "", ""}, NameCase{"../etc", "", ""}));

// The names that were once read as a port text with the card's line options are read the same
// way now, without the text: a table of odd names, each through both.
TEST(PortNames, AreTheRulesOfThePortTextAndItsPath) {
  // The names sit on the edges of the rules: case, leading zeros, dots, slashes, blanks, a control
  // character, a colon of their own, and lengths of 127 and 128. No result is written down here;
  // each name only has to come out the same both ways.
  const std::vector<std::string> names{
      "COM2",         "com02",      "COM",   "COM0",    "COM1:",  "SER",    "SER1",
      "Se",           "COMX",       "com9x", "a",       "abc",    "a.b",    "a-b_c.d",
      "/x",           "/dev/ttyS0", "x/y",   "ttyACM0", ".",      "..",     "....a",
      "tty\x1b",      " COM2",      "COM2 ", "COM 2",   kLongest, kTooLong, "COM99999999999",
      "/" + kLongest, ":"};
  for (const std::string& name : names) {
    for (const DeviceNaming naming : {DeviceNaming::windows, DeviceNaming::posix}) {
      SCOPED_TRACE(name + (naming == DeviceNaming::windows ? " windows" : " posix"));
      const ParsedDeviceSpec parsed = parseDeviceSpec(name + ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS");
      // Stays empty when either the text or its path is refused, and so also tells which status to
      // expect below.
      std::string before;
      if (!name.empty() && parsed.status == 0) {
        const DevicePath path = devicePath(parsed.settings, naming);
        if (path.status == 0) before = std::string(path.path.view());
      }
      const PortPath now = portPath(name, naming);
      // This holds for refused names too: portPath must leave the path empty and not return a
      // half-built one.
      EXPECT_EQ(now.path, before);
      EXPECT_EQ(now.error.status, before.empty() ? PortStatus::badName : PortStatus::ok);
    }
  }
}

// The opener only records what it is asked for, so the test sees the finished path, the line
// settings and the wait. COM12 shows that the name has been turned into a path before the opener
// gets it.
TEST(CardPort, OpensThePathWithTheCardsLineAndTheWaitGiven) {
  VirtualClock clock;
  FakeLine line{clock};
  FakeOpener opener{line};
  const OpenedPort opened = openCardPort(opener, "COM12", DeviceNaming::windows, 5000);
  ASSERT_NE(opened.port, nullptr);
  // Must hold before opens[0] is read below.
  ASSERT_EQ(opener.opens.size(), 1u);
  EXPECT_EQ(opener.opens[0].path, "\\\\.\\COM12");
  EXPECT_EQ(opener.opens[0].waitMs, 5000u);
  const LineSettings& settings = opener.opens[0].settings;
  EXPECT_EQ(settings.baud, 19200u);
  EXPECT_EQ(settings.dataBits, 8);
  EXPECT_EQ(settings.parity, LineParity::none);
  EXPECT_EQ(settings.stopBits, LineStopBits::one);
}

// The name is checked before the opener is called. The caller gets a null port with badName as the
// cause, and the empty list of opens shows that no device was touched.
TEST(CardPort, ANameThatNamesNoDeviceIsNeverOpened) {
  VirtualClock clock;
  FakeLine line{clock};
  FakeOpener opener{line};
  const OpenedPort opened = openCardPort(opener, "Com2:", DeviceNaming::windows, 5000);
  EXPECT_EQ(opened.port, nullptr);
  EXPECT_EQ(opened.error.status, PortStatus::badName);
  EXPECT_TRUE(opener.opens.empty());
}

}  // namespace
}  // namespace schaltix::card
