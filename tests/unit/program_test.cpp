/*
 * Runs the whole of programMain against a FakePlatform that records calls, boxes, opened paths and
 * written bytes instead of touching a port. A test first sets how the fake behaves, such as how
 * many opens fail or when bytes arrive, then calls run(), and only then reads the records. callsOf
 * reduces the log to the named calls, so a comparison checks their order without tying the test to
 * the others. The parameterized fixtures build on the same Run fixture for the usage errors and
 * for the ways an exchange can end.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using Calls = std::vector<std::string>;

// Written out again here, byte for byte, so that a slip in the program's copy shows.
const std::string kCaption = " Schaltix    V20130818     www.schaltix.example     >>kvb'13<<";
// Each literal stops right after \x0a. The second line begins with B, a hex digit, which would
// otherwise be drawn into the escape.
const std::string kUsage = std::string() +
                           "Schaltix steuert EINE Conrad Relaiskarte\x0a"
                           "Best.-Nr. 197720 und 197730.\x0a"
                           "\x0a"
                           " Aufruf:\x0a"
                           " Schaltix <Kommando> <Kartenadresse> <Daten> <ComPort>\x0a"
                           "\x0a"
                           " Beispiel:\x0a"
                           " Schaltix 3 1 9 Com2\x0a"
                           " schaltet Relais 8,7,6,5,3,2 AUS und 4,1 EIN (9=00001001 binaer)\x0a"
                           " und benutzt die erste Karte an Com2\x0a"
                           "\x0a"
                           "<Kommando> und <Daten> entsprechen der Bedienungsanleitung der "
                           "Relaiskarte.\x0a";
// The umlaut is the single byte 0xD6 here, not the two bytes of UTF-8, so the heading counts 7 +
// 12 + 1 + 34 + 3 = 57 bytes. Writing it as a char also keeps the f that follows out of a hex
// escape.
const std::string kOpenFailure = std::string(7, ' ') + "Fehler beim " + char(0xD6) +
                                 "ffnen der seriellen Schnittstelle:" + std::string(3, ' ');

// The calls that show the shape of a run.
const std::vector<std::string_view> kOutline{"CreateFileA", "MessageBoxA", "explain", "WriteFile",
                                             "Sleep",       "CloseHandle", "exit"};

class Run : public ::testing::Test {
 protected:
  // Puts the program name in front, so the lists in the tests start at the command. The status is
  // read from the fake after programMain has come back.
  int run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "schaltix.exe");
    platform.arguments = std::move(arguments);
    programMain(platform);
    return platform.exitStatus;
  }
  // Eight bytes wait once the setup frame has gone out.
  void cardAnswers() {
    // Looks at the writes on each query, so setting it before run() is enough: the count changes
    // from 0 to 8 by itself during the run.
    platform.bytesWaitingNow = [&] { return platform.writes.empty() ? 0u : 8u; };
  }
  FakePlatform platform;
};

TEST_F(Run, TheTextsAreTheProgramsOwnByteForByte) {
  EXPECT_EQ(kOpenFailure.size(), 57u);
  EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 12);

  run({});
  ASSERT_EQ(platform.boxes.size(), 1u);
  EXPECT_EQ(platform.boxes[0].text, kUsage);
  EXPECT_EQ(platform.boxes[0].caption, kCaption);

  // Nothing in the usage text comes from the user, so its full length counts as the program's own.
  EXPECT_EQ(platform.boxes[0].ownLength, kUsage.size());

  // A second fake keeps the usage box of the first run out of these counts. Both opens must fail
  // before the box appears; with one failure the second try would succeed.
  FakePlatform failing;
  failing.createFileFailures = 2;
  failing.arguments = {"schaltix.exe", "3", "1", "9", "Com7"};
  programMain(failing);
  ASSERT_EQ(failing.boxes.size(), 1u);
  EXPECT_EQ(failing.boxes[0].text, kOpenFailure + "Com7");
  EXPECT_EQ(failing.boxes[0].caption, kCaption);
  // What follows the program's own text is the user's, to be shown as typed.
  EXPECT_EQ(failing.boxes[0].ownLength, kOpenFailure.size());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Run already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UsageEnd : public Run, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageEnd, ShowsTheUsageBoxTouchesNoPortAndExitsTwo) {
  EXPECT_EQ(run(GetParam().arguments), kExitUsage);
  EXPECT_EQ(platform.callsOf(kOutline), (Calls{"MessageBoxA 0 30", "exit 2"}));
  EXPECT_TRUE(platform.openedPaths.empty());
}

// An empty fourth argument counts as a missing port, although the three numbers before it may be
// empty.
INSTANTIATE_TEST_SUITE_P(Arguments, UsageEnd,
                         ::testing::Values(UsageCase{"None", {}},
                                           UsageCase{"Three", {"3", "1", "9"}},
                                           UsageCase{"EmptyPort", {"3", "1", "9", ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, APortThatWillNotOpenIsTriedTwice250MillisecondsApartThenReported) {
  platform.createFileFailures = 2;
  EXPECT_EQ(run({"3", "1", "9", "Com7"}), kExitPortFailed);
  // Five sleeps of 50 make up the 250 milliseconds. The device is opened as COM7 in capitals,
  // while the explanation keeps the spelling Com7 that was typed.
  EXPECT_EQ(platform.callsOf(kOutline),
            (Calls{"CreateFileA COM7 c0000000 3 3 0", "Sleep 50", "Sleep 50", "Sleep 50",
                   "Sleep 50", "Sleep 50", "CreateFileA COM7 c0000000 3 3 0", "MessageBoxA 0 10",
                   "explain openFailure Com7", "exit 1"}));
}

TEST_F(Run, ARejectedPortTextIsRetriedAndReportedWithTheArgumentUnchanged) {
  EXPECT_EQ(run({"3", "1", "9", "Com2:"}), kExitPortFailed);
  // The name is turned down before any open is attempted, yet the run still waits its five sleeps
  // and ends like a failed open.
  EXPECT_TRUE(platform.openedPaths.empty());
  EXPECT_EQ(platform.callsOf({"Sleep"}).size(), 5u);
  ASSERT_EQ(platform.boxes.size(), 1u);
  EXPECT_EQ(platform.boxes[0].text, kOpenFailure + "Com2:");
  EXPECT_EQ(platform.boxes[0].type, 0x10u);
}

// The port argument has no length limit of its own: only the device name it gives has one.
TEST_F(Run, APortArgumentThousandsOfCharactersLongIsRetriedAndShownInFull) {
  const std::string port = "Port" + std::string(5000, 'x');
  EXPECT_EQ(run({"3", "1", "9", port}), kExitPortFailed);
  EXPECT_EQ(platform.callsOf({"Sleep"}).size(), 5u);
  ASSERT_EQ(platform.boxes.size(), 1u);
  EXPECT_EQ(platform.boxes[0].text, kOpenFailure + port);
}

TEST_F(Run, APortNumberWithThousandsOfLeadingZerosOpensThatPort) {
  cardAnswers();
  // The 5001 digits reduce to the number 2, so the length of the argument must not be judged
  // before the zeros are dropped.
  EXPECT_EQ(run({"3", "1", "9", "COM" + std::string(5000, '0') + "2"}), kExitSent);
  EXPECT_EQ(platform.openedPaths, Calls{"COM2"});
}

TEST_F(Run, TheExampleSwitchesRelaysFourAndOneAndExitsZero) {
  cardAnswers();
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  // One sleep follows the open, one is the first poll for the reply, which finds the eight bytes
  // at once, and two lie between the command and the close. The purge must come before the setup
  // frame, or it could drop the card's answer.
  EXPECT_EQ(platform.callsOf({"CreateFileA", "MessageBoxA", "explain", "WriteFile", "Sleep",
                              "PurgeComm", "CloseHandle", "exit"}),
            (Calls{"CreateFileA COM2 c0000000 3 3 0", "Sleep 50", "PurgeComm 8", "WriteFile 4",
                   "Sleep 50", "WriteFile 4", "Sleep 50", "Sleep 50", "CloseHandle", "exit 0"}));
  // The fourth byte is the XOR of the three before it: 03 ^ 01 ^ 09 = 0b for the command, 01 ^ 01
  // ^ 01 = 01 for the setup frame. The data byte 9 is 00001001, which is relays 4 and 1.
  EXPECT_EQ(platform.writes, (Calls{"\x01\x01\x01\x01", "\x03\x01\x09\x0b"}));
  EXPECT_TRUE(platform.boxes.empty());
  EXPECT_FALSE(platform.portOpen);
}

// The same run on a system that names its ports by path: Linux numbers its ports from 0.
TEST_F(Run, OnPosixTheExampleOpensTheBuiltInPortNumberedFromZero) {
  platform.naming = DeviceNaming::posix;
  cardAnswers();
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  EXPECT_EQ(platform.openedPaths, Calls{"/dev/ttyS1"});
  EXPECT_EQ(platform.writes, (Calls{"\x01\x01\x01\x01", "\x03\x01\x09\x0b"}));
}

TEST_F(Run, ASecondOpenThatWorksRunsTheExchangeWithoutABox) {
  cardAnswers();
  platform.createFileFailures = 1;
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  // The failed first try is recorded too, hence the same path twice.
  EXPECT_EQ(platform.openedPaths, (Calls{"COM2", "COM2"}));
  EXPECT_EQ(platform.writes.size(), 2u);
  EXPECT_TRUE(platform.boxes.empty());
}

// How the card answered the setup frame, and whether the command frame went out, make the exit
// status; none of these ends shows a box, which would hold up an unattended script.
struct EndCase {
  const char* name;
  std::int64_t answerAfterSetupUs;  // < 0: before the run, so stale
  std::size_t answerBytes;          // 0: the card is silent
  bool purgeWorks;
  std::uint32_t commandShortBy;  // the command frame's write comes back this many bytes short
  int exit;
  std::size_t sleeps;  // 23 when the reply wait runs all its 20 polls
  Calls explained;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunEnd : public Run, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEnd, TheStatusSaysWhetherTheCardAnsweredAndTheCommandWentOut) {
  const EndCase& c = GetParam();
  const std::string answer(c.answerBytes, '\xfe');
  if (c.answerAfterSetupUs < 0) platform.arrive(answer);
  platform.purgeCommOk = c.purgeWorks;
  platform.onWrite = [&](const std::string& bytes) {
    // Only the setup frame sets off the answer; without this comparison the command frame would
    // bring in a second one.
    if (bytes == "\x01\x01\x01\x01" && c.answerAfterSetupUs >= 0 && !answer.empty())
      platform.arrive(answer, static_cast<std::uint64_t>(c.answerAfterSetupUs));
  };
  platform.writeShortBy = 0;
  // The setup frame has to go out whole, so the shortfall is switched on at the first sleep after
  // it, while the program waits for the reply. At least one such sleep comes before the command is
  // written.
  platform.onSleep = [&](std::uint32_t) {
    if (platform.writes.size() == 1) platform.writeShortBy = c.commandShortBy;
  };
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), c.exit);
  EXPECT_EQ(platform.callsOf({"explain"}), c.explained);
  EXPECT_TRUE(platform.boxes.empty());
  ASSERT_EQ(platform.callsOf({"WriteFile"}).size(), 2u) << "the command goes out in any case";
  EXPECT_EQ(platform.callsOf({"Sleep"}).size(), c.sleeps);
  EXPECT_FALSE(platform.portOpen);
}

// A full wait is 20 polls of 50 ms, so an answer after 20000 us is seen at the first poll and one
// after 1100000 us comes too late; the other three sleeps make 23. Where the purge fails, the
// eight old bytes end the wait at the first poll, giving 4 sleeps, but still must not count as an
// answer. If the card is silent and the command is also cut short, the write failure decides the
// status and is the only thing explained.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEnd,
    ::testing::Values(
        EndCase{"Answered", 20000, 8, true, 0, kExitSent, 4, {}},
        EndCase{"Silent", 0, 0, true, 0, kExitNoAnswer, 23, {"explain noAnswer Com2"}},
        EndCase{"SevenBytes", 20000, 7, true, 0, kExitNoAnswer, 23, {"explain noAnswer Com2"}},
        EndCase{"AnswerAfterTheWait",
                1100000,
                8,
                true,
                0,
                kExitNoAnswer,
                23,
                {"explain noAnswer Com2"}},
        EndCase{"StaleInputOnly", -1, 8, true, 0, kExitNoAnswer, 23, {"explain noAnswer Com2"}},
        EndCase{"InputThatCannotBeDropped",
                -1,
                8,
                false,
                0,
                kExitNoAnswer,
                4,
                {"explain noAnswer Com2"}},
        EndCase{"CommandNotWritten",
                20000,
                8,
                true,
                1,
                kExitPortFailed,
                4,
                {"explain notWritten Com2"}},
        EndCase{"NeitherAnsweredNorWritten",
                0,
                0,
                true,
                4,
                kExitPortFailed,
                23,
                {"explain notWritten Com2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, EmptyNumbersSendZerosAndArgumentsAfterThePortAreIgnored) {
  cardAnswers();
  EXPECT_EQ(run({"", "", "", "Com2", "7", "7"}), kExitSent);
  ASSERT_EQ(platform.writes.size(), 2u);
  // Built with a length because a plain literal of zero bytes would convert to an empty string.
  EXPECT_EQ(platform.writes[1], std::string(4, '\0'));
}

}  // namespace
}  // namespace schaltix
