#include "ctl/ctl_arguments.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "case_name.h"

namespace schaltix::ctl {
namespace {

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

struct GoodLine {
  const char* line;
  Action action;
  std::uint8_t relays;
  int byte;  // -1: none
  std::uint8_t card;
  bool json;
  std::uint32_t timeoutMs;
  std::uint32_t pulseMs;
};

void PrintTo(const GoodLine& c, std::ostream* os) { *os << c.line; }

class Good : public ::testing::TestWithParam<GoodLine> {};

TEST_P(Good, IsReadIntoTheRequest) {
  const GoodLine& c = GetParam();
  const CommandLine line = parseCommandLine(split(c.line), DeviceNaming::windows);
  ASSERT_EQ(line.outcome, Outcome::run) << line.error;
  const Request& r = line.request;
  EXPECT_EQ(r.port, "COM2");
  EXPECT_EQ(r.action, c.action);
  EXPECT_EQ(r.relays, c.relays);
  EXPECT_EQ(r.hasByte, c.byte >= 0);
  if (c.byte >= 0) {
    EXPECT_EQ(r.byte, c.byte);
  }
  EXPECT_EQ(r.card, c.card);
  EXPECT_EQ(r.json, c.json);
  EXPECT_EQ(r.timeoutMs, c.timeoutMs);
  EXPECT_EQ(r.pulseMs, c.pulseMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Good,
    ::testing::Values(
        GoodLine{"COM2 scan", Action::scan, 0, -1, 1, false, 250, 1000},
        GoodLine{"COM2 status", Action::status, 0, -1, 1, false, 250, 1000},
        GoodLine{"COM2 status 4", Action::status, 0x08, -1, 1, false, 250, 1000},
        GoodLine{"COM2 on 1 4", Action::on, 0x09, -1, 1, false, 250, 1000},
        GoodLine{"COM2 on 1,4", Action::on, 0x09, -1, 1, false, 250, 1000},
        GoodLine{"COM2 off 2-5", Action::off, 0x1E, -1, 1, false, 250, 1000},
        GoodLine{"COM2 off 2-5,8 1", Action::off, 0x9F, -1, 1, false, 250, 1000},
        GoodLine{"COM2 toggle all", Action::toggle, 0xFF, -1, 1, false, 250, 1000},
        GoodLine{"COM2 toggle 3-3,3", Action::toggle, 0x04, -1, 1, false, 250, 1000},
        GoodLine{"COM2 set 9", Action::set, 0, 9, 1, false, 250, 1000},
        GoodLine{"COM2 set 0x09", Action::set, 0, 9, 1, false, 250, 1000},
        GoodLine{"COM2 set 0XfF", Action::set, 0, 255, 1, false, 250, 1000},
        GoodLine{"COM2 set 0b00001001", Action::set, 0, 9, 1, false, 250, 1000},
        GoodLine{"COM2 set 0", Action::set, 0, 0, 1, false, 250, 1000},
        GoodLine{"COM2 set 00255", Action::set, 0, 255, 1, false, 250, 1000},
        GoodLine{"COM2 options", Action::options, 0, -1, 1, false, 250, 1000},
        GoodLine{"COM2 options 3", Action::options, 0, 3, 1, false, 250, 1000},
        GoodLine{"COM2 pulse 8", Action::pulse, 0x80, -1, 1, false, 250, 1000},
        GoodLine{"COM2 pulse 8 --for 0.5", Action::pulse, 0x80, -1, 1, false, 250, 500},
        GoodLine{"--for=2.0004 COM2 pulse 1", Action::pulse, 0x01, -1, 1, false, 250, 2000},
        GoodLine{"COM2 pulse 1 --for .25", Action::pulse, 0x01, -1, 1, false, 250, 250},
        GoodLine{"COM2 pulse 1 --for 0", Action::pulse, 0x01, -1, 1, false, 250, 0},
        GoodLine{"-c 3 COM2 status", Action::status, 0, -1, 3, false, 250, 1000},
        GoodLine{"-c3 COM2 status", Action::status, 0, -1, 3, false, 250, 1000},
        GoodLine{"--card=255 COM2 status", Action::status, 0, -1, 255, false, 250, 1000},
        GoodLine{"COM2 status --card 0 --json", Action::status, 0, -1, 0, true, 250, 1000},
        GoodLine{"--timeout 40 COM2 on 2", Action::on, 0x02, -1, 1, false, 40, 1000},
        GoodLine{"--timeout=60000 COM2 scan", Action::scan, 0, -1, 1, false, 60000, 1000},
        GoodLine{"COM2 on -- 1", Action::on, 0x01, -1, 1, false, 250, 1000}),
    CaseName());

TEST(CommandLine, TakesThePortAsWrittenAndChecksItForThisSystem) {
  const CommandLine posix = parseCommandLine(split("/dev/ttyUSB0 status"), DeviceNaming::posix);
  ASSERT_EQ(posix.outcome, Outcome::run) << posix.error;
  EXPECT_EQ(posix.request.port, "/dev/ttyUSB0");
  EXPECT_EQ(parseCommandLine(split("ttyUSB0 status"), DeviceNaming::posix).outcome, Outcome::run);
  EXPECT_EQ(parseCommandLine(split("COM12 status"), DeviceNaming::posix).outcome, Outcome::run);
  EXPECT_EQ(parseCommandLine(split("../ttyS0 status"), DeviceNaming::posix).outcome,
            Outcome::usageError);
  EXPECT_EQ(parseCommandLine(split("vcom_a status"), DeviceNaming::windows).outcome, Outcome::run);
}

struct PortForm {
  DeviceNaming naming;
  const char* typed;
  const char* name;  // what the card library is given, or "" for a usage error
};

void PrintTo(const PortForm& c, std::ostream* os) {
  *os << (c.naming == DeviceNaming::windows ? "windows " : "posix ")
      << ::testing::PrintToString(c.typed);
}

class PortForms : public ::testing::TestWithParam<PortForm> {};

// The port stays as typed for the messages; the card library gets the short form of a COM
// port in the device namespace, on Windows only.
TEST_P(PortForms, GiveTheCardLibraryItsName) {
  const PortForm& c = GetParam();
  const std::string text = std::string(c.typed) + " on 1";
  const CommandLine line = parseCommandLine(split(text), c.naming);
  if (*c.name == 0) {
    EXPECT_EQ(line.outcome, Outcome::usageError);
    EXPECT_EQ(line.error, "port \"" + std::string(c.typed) + "\": not the name of a serial port");
    return;
  }
  ASSERT_EQ(line.outcome, Outcome::run) << line.error;
  EXPECT_EQ(line.request.port, c.typed);
  EXPECT_EQ(line.request.portName, c.name);
}

constexpr DeviceNaming kWindows = DeviceNaming::windows;
constexpr DeviceNaming kPosix = DeviceNaming::posix;

INSTANTIATE_TEST_SUITE_P(
    Ports, PortForms,
    ::testing::Values(
        PortForm{kWindows, "COM3", "COM3"}, PortForm{kWindows, "\\\\.\\COM10", "COM10"},
        PortForm{kWindows, "\\\\.\\COM3", "COM3"}, PortForm{kWindows, "\\\\.\\com255", "com255"},
        PortForm{kWindows, "\\\\.\\COM4294967295", "COM4294967295"},
        PortForm{kWindows, "\\\\.\\COM4294967296", ""}, PortForm{kWindows, "\\\\.\\COM", ""},
        PortForm{kWindows, "\\\\.\\COM2X", ""}, PortForm{kWindows, "\\\\.\\Port6", ""},
        PortForm{kWindows, "\\\\.\\\\.\\COM2", ""}, PortForm{kWindows, "\\\\?\\COM2", ""},
        PortForm{kPosix, "\\\\.\\COM10", ""}, PortForm{kPosix, "COM10", "COM10"}));

// "ports" alone lists them; with an action after it, it is the name of a port.
TEST(CommandLine, PortsAloneAsksForTheList) {
  EXPECT_EQ(parseCommandLine(split("ports"), DeviceNaming::windows).outcome, Outcome::ports);
  EXPECT_EQ(parseCommandLine(split("ports"), DeviceNaming::posix).outcome, Outcome::ports);
  const CommandLine named = parseCommandLine(split("ports status"), DeviceNaming::posix);
  ASSERT_EQ(named.outcome, Outcome::run) << named.error;
  EXPECT_EQ(named.request.port, "ports");
  EXPECT_EQ(parseCommandLine(split("ports -h"), DeviceNaming::posix).outcome, Outcome::help);
  EXPECT_EQ(parseCommandLine(split("--fast ports"), DeviceNaming::posix).outcome,
            Outcome::usageError);
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(parseCommandLine(split("-h"), DeviceNaming::windows).outcome, Outcome::help);
  EXPECT_EQ(parseCommandLine(split("COM2 on 9 --help"), DeviceNaming::windows).outcome,
            Outcome::help);
  EXPECT_EQ(parseCommandLine(split("--bogus -V"), DeviceNaming::windows).outcome, Outcome::version);
  EXPECT_EQ(parseCommandLine(split("--version --help"), DeviceNaming::windows).outcome,
            Outcome::help);
  // After "--" they are operands, and here a bad relay.
  EXPECT_EQ(parseCommandLine(split("COM2 on -- -h"), DeviceNaming::windows).outcome,
            Outcome::usageError);
}

struct BadLine {
  const char* line;
  std::string error;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << ::testing::PrintToString(c.line); }

class Bad : public ::testing::TestWithParam<BadLine> {};

TEST_P(Bad, NamesTheArgumentAndWhy) {
  const CommandLine line = parseCommandLine(split(GetParam().line), DeviceNaming::windows);
  EXPECT_EQ(line.outcome, Outcome::usageError);
  EXPECT_EQ(line.error, GetParam().error);
}

constexpr char kRelays[] = "relays are 1 to 8, all, ranges such as 2-5 and lists such as 1,4";

INSTANTIATE_TEST_SUITE_P(
    Lines, Bad,
    ::testing::Values(
        BadLine{"", "no port given"}, BadLine{"--json", "no port given"},
        BadLine{"COM2", "no action given after the port"},
        BadLine{"Com2: status", "port \"Com2:\": not the name of a serial port"},
        BadLine{"COM2X status", "port \"COM2X\": not the name of a serial port"},
        BadLine{"COM2 flip 1",
                "action \"flip\": the actions are scan, status, on, off, toggle, set, pulse and "
                "options"},
        BadLine{"COM2 ON 1",
                "action \"ON\": the actions are scan, status, on, off, toggle, set, pulse and "
                "options"},
        BadLine{"COM2 on", "action \"on\": needs relays, such as 1, 2-5, 1,4 or all"},
        BadLine{"COM2 pulse --for 1", "action \"pulse\": needs relays, such as 1, 2-5, 1,4 or all"},
        BadLine{"COM2 on 9", "relay \"9\": " + std::string(kRelays)},
        BadLine{"COM2 on 0", "relay \"0\": " + std::string(kRelays)},
        BadLine{"COM2 off 1,,4", "relay \"1,,4\": " + std::string(kRelays)},
        BadLine{"COM2 off 1,", "relay \"1,\": " + std::string(kRelays)},
        BadLine{"COM2 toggle 2-9", "relay \"2-9\": " + std::string(kRelays)},
        BadLine{"COM2 toggle 5-2",
                "relay \"5-2\": a range goes from the lower relay to the higher"},
        BadLine{"COM2 status 1 x", "relay \"x\": " + std::string(kRelays)},
        BadLine{"COM2 status +1", "relay \"+1\": " + std::string(kRelays)},
        BadLine{"COM2 set",
                "action \"set\": needs the relays' byte, such as 9, 0x09 or 0b00001001"},
        BadLine{"COM2 set 256", "byte \"256\": a byte is 0 to 255: 9, 0x09 or 0b00001001"},
        BadLine{"COM2 set 0x", "byte \"0x\": a byte is 0 to 255: 9, 0x09 or 0b00001001"},
        BadLine{"COM2 set 0b102", "byte \"0b102\": a byte is 0 to 255: 9, 0x09 or 0b00001001"},
        BadLine{"COM2 set 0x100", "byte \"0x100\": a byte is 0 to 255: 9, 0x09 or 0b00001001"},
        BadLine{"COM2 set -1", "option \"-1\": not an option of schaltixctl"},
        BadLine{"COM2 set 9 10", "argument \"10\": set takes one byte"},
        BadLine{"COM2 options 1 2", "argument \"2\": options takes one byte at most"},
        BadLine{"COM2 scan 1", "argument \"1\": scan takes no arguments"},
        BadLine{"-c 256 COM2 status", "card \"256\": cards are 1 to 255, or 0 for every card"},
        BadLine{"-c x COM2 status", "card \"x\": cards are 1 to 255, or 0 for every card"},
        BadLine{"--card= COM2 status", "card \"\": cards are 1 to 255, or 0 for every card"},
        BadLine{"COM2 status -c", "option \"-c\": needs a card number"},
        BadLine{"COM2 status --timeout", "option \"--timeout\": needs a number of milliseconds"},
        BadLine{"--timeout 0 COM2 scan", "timeout \"0\": a timeout is 1 to 60000 milliseconds"},
        BadLine{"--timeout 60001 COM2 scan",
                "timeout \"60001\": a timeout is 1 to 60000 milliseconds"},
        BadLine{"COM2 pulse 1 --for", "option \"--for\": needs a number of seconds"},
        BadLine{"COM2 pulse 1 --for -1",
                "seconds \"-1\": a pulse lasts 0 to 86400 seconds, decimals allowed"},
        BadLine{"COM2 pulse 1 --for 1s",
                "seconds \"1s\": a pulse lasts 0 to 86400 seconds, decimals allowed"},
        BadLine{"COM2 pulse 1 --for 86401",
                "seconds \"86401\": a pulse lasts 0 to 86400 seconds, decimals allowed"},
        BadLine{"COM2 on 1 --for 2", "option \"--for\": only pulse takes it"},
        BadLine{"COM2 status --wait", "option \"--wait\": needs a number of seconds"},
        BadLine{"COM2 status --wait -1",
                "seconds \"-1\": a wait is 0 to 86400 seconds, decimals allowed"},
        BadLine{"--wait=5s COM2 status",
                "seconds \"5s\": a wait is 0 to 86400 seconds, decimals allowed"},
        BadLine{"COM2 status --wait 86401",
                "seconds \"86401\": a wait is 0 to 86400 seconds, decimals allowed"},
        BadLine{"COM2 status --json=yes", "option \"--json=yes\": takes no value"},
        BadLine{"COM2 status --verbose=1", "option \"--verbose=1\": takes no value"},
        BadLine{"COM2 status -x", "option \"-x\": not an option of schaltixctl"},
        BadLine{"COM2 status --cards 2", "option \"--cards\": not an option of schaltixctl"},
        BadLine{"COM2 on \x1b[2J", "relay \"\\x1b[2J\": " + std::string(kRelays)},
        BadLine{"COM2 on K\xc3\xb6", "relay \"K\xc3\xb6\": " + std::string(kRelays)}),
    CaseName());

TEST(CommandLine, WaitsFiveSecondsForThePortUnlessTold) {
  const auto waitMs = [](const char* text) {
    return parseCommandLine(split(text), DeviceNaming::windows).request.waitMs;
  };
  EXPECT_EQ(waitMs("COM2 status"), 5000u);
  EXPECT_EQ(waitMs("COM2 status --wait 0"), 0u);
  EXPECT_EQ(waitMs("--wait=1.5 COM2 pulse 1 --for 60"), 1500u);
  EXPECT_EQ(waitMs("COM2 on 1 --wait 86400"), 86400000u);
}

TEST(CommandLine, SlashQuestionMarkAsksForHelpOnWindowsOnly) {
  EXPECT_EQ(parseCommandLine(split("/?"), DeviceNaming::windows).outcome, Outcome::help);
  EXPECT_EQ(parseCommandLine(split("COM2 status /?"), DeviceNaming::windows).outcome,
            Outcome::help);
  EXPECT_EQ(parseCommandLine(split("/? status"), DeviceNaming::posix).outcome, Outcome::run);
}

TEST(CommandLine, OneRelayIsAskedForOnlyByStatusWithASingleRelay) {
  const auto ask = [](const char* text) {
    return asksForOneRelay(parseCommandLine(split(text), DeviceNaming::windows).request);
  };
  EXPECT_TRUE(ask("COM2 status 3"));
  EXPECT_TRUE(ask("COM2 status 3,3"));
  EXPECT_FALSE(ask("COM2 status"));
  EXPECT_FALSE(ask("COM2 status 3 4"));
  EXPECT_FALSE(ask("COM2 status all"));
  EXPECT_FALSE(ask("COM2 on 3"));
}

}  // namespace
}  // namespace schaltix::ctl

namespace schaltix::ctl {
namespace {

TEST(CtlArguments, VerboseIsOffUnlessAsked) {
  for (const auto& [words, verbose] :
       {std::pair{std::vector<std::string_view>{"COM2", "status"}, false},
        std::pair{std::vector<std::string_view>{"-v", "COM2", "status"}, true},
        std::pair{std::vector<std::string_view>{"COM2", "on", "1", "--verbose"}, true}}) {
    const CommandLine line = parseCommandLine(words, DeviceNaming::windows);
    ASSERT_EQ(line.outcome, Outcome::run);
    EXPECT_EQ(line.request.verbose, verbose);
  }
}

}  // namespace
}  // namespace schaltix::ctl
