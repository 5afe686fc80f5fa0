#include "ctl/ctl_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "card_chain.h"
#include "case_name.h"
#include "ctl/ctl_usage.h"
#include "ctl/port_queue.h"
#include "fake_platform.h"

namespace schaltix::ctl {
namespace {

using schaltix::testing::FakePlatform;
using Frames = std::vector<std::string>;

// What the ring does with one frame of the run, counted from 1 (the setup frame).
enum class Fault {
  lostOnTheWay,     // never reaches a card
  answerLost,       // taken, but its answer never comes back
  corrupted,        // reaches the ring with a wrong check byte, so the card rejects it
  firstCardOnly,    // taken by the first card, then lost before the second
  firstAnswerOnly,  // of all that comes back, the first frame alone
};

// schaltixctl over the fake port, with the virtual card's ring answering each frame 2.1 ms
// (one frame's time at 19200 baud) after it was written.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.utf8Console = false;
    platform.onWrite = [this](const std::string& bytes) { answer(bytes); };
  }

  int run(const std::string& line) {
    platform.arguments = {"schaltixctl.exe"};
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t space = line.find(' ', at);
      platform.arguments.push_back(line.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    return runCtl(platform);
  }

  // The frames written after the setup frame, as "02 01 00 03".
  Frames commands() const {
    Frames frames;
    for (std::size_t n = 1; n < platform.writes.size(); ++n) {
      std::string text;
      for (unsigned char c : platform.writes[n]) {
        char digits[4];
        std::snprintf(digits, sizeof digits, text.empty() ? "%02x" : " %02x", c);
        text += digits;
      }
      frames.push_back(text);
    }
    return frames;
  }

  std::uint8_t relays(std::size_t card = 1) const { return chain.cards.at(card - 1).relays; }

  void answer(const std::string& bytes) {
    ASSERT_EQ(bytes.size(), 4u);
    ++frameCount;
    vcard::Frame frame{};
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(bytes[i]);
    if (onFrame) onFrame(frameCount);
    const auto fault = faults.find(frameCount);
    if (fault != faults.end() && fault->second == Fault::lostOnTheWay) return;
    if (fault != faults.end() && fault->second == Fault::corrupted) frame[3] ^= 0x55;
    if (fault != faults.end() && fault->second == Fault::firstCardOnly) {
      vcard::Chain first{{chain.cards.front()}};
      vcard::runThroughChain(first, frame);
      chain.cards.front() = first.cards.front();
      return;
    }
    const auto back = vcard::runThroughChain(chain, frame);
    if (silent || (fault != faults.end() && fault->second == Fault::answerLost)) return;
    std::string out;
    for (const vcard::Frame& f : back) out.append(f.begin(), f.end());
    if (fault != faults.end() && fault->second == Fault::firstAnswerOnly) out.resize(4);
    platform.arrive(out, 2100);
  }

  FakePlatform platform;
  vcard::Chain chain = [] {
    vcard::Chain one = vcard::makeChain(1);
    return one;
  }();
  std::map<int, Fault> faults;
  std::function<void(int frame)> onFrame;  // before the ring sees it
  bool silent = false;
  int frameCount = 0;
};

struct ActionCase {
  const char* line;
  std::uint8_t before;
  Frames frames;  // after the setup frame
  const char* output;
  std::uint8_t after;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.line; }

class Action : public Ctl, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Action, SendsItsFramesAfterTheSetupAndSaysWhatTheRelaysAreNow) {
  const ActionCase& c = GetParam();
  chain.cards[0].relays = c.before;
  EXPECT_EQ(run(c.line), 0) << platform.errorOutput;
  EXPECT_EQ(platform.writes.front(), std::string("\x01\x01\x01\x01", 4));
  EXPECT_EQ(commands(), c.frames);
  EXPECT_EQ(platform.output, c.output);
  EXPECT_EQ(platform.errorOutput, "");
  EXPECT_EQ(relays(), c.after);
  EXPECT_FALSE(platform.portOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Action,
    ::testing::Values(
        ActionCase{"COM2 scan", 0, {}, "card 1  firmware 11\n", 0},
        ActionCase{"COM2 scan --json", 0, {}, "{\"cards\": 1, \"firmware\": [11]}\n", 0},
        ActionCase{
            "COM2 status", 9, {"02 01 00 03"}, "card 1  K8 . . . . # . . # K1  on: K4 K1\n", 9},
        ActionCase{"COM2 status 4", 9, {"02 01 00 03"}, "on\n", 9},
        ActionCase{"COM2 status 2", 9, {"02 01 00 03"}, "off\n", 9},
        ActionCase{
            "COM2 status 1,2", 9, {"02 01 00 03"}, "card 1  K8 . . . . # . . # K1  on: K4 K1\n", 9},
        ActionCase{"COM2 --json status",
                   9,
                   {"02 01 00 03"},
                   "{\"card\": 1, \"relays\": 9, \"on\": [1, 4]}\n",
                   9},
        ActionCase{"COM2 status 4 --json",
                   9,
                   {"02 01 00 03"},
                   "{\"card\": 1, \"relays\": 9, \"on\": [1, 4], \"relay\": 4, \"state\": "
                   "\"on\"}\n",
                   9},
        ActionCase{"COM2 on 1,4",
                   0x10,
                   {"06 01 09 0e"},
                   "card 1  K8 . . . # # . . # K1  on: K5 K4 K1\n",
                   0x19},
        ActionCase{
            "COM2 off 1 5", 0x19, {"07 01 11 17"}, "card 1  K8 . . . . # . . . K1  on: K4\n", 0x08},
        ActionCase{"COM2 toggle 2",
                   9,
                   {"02 01 00 03", "08 01 02 0b"},
                   "card 1  K8 . . . . # . # # K1  on: K4 K2 K1\n",
                   0x0b},
        ActionCase{"COM2 set 0x81",
                   9,
                   {"03 01 81 83"},
                   "card 1  K8 # . . . . . . # K1  on: K8 K1\n",
                   0x81},
        ActionCase{
            "COM2 set 0", 9, {"03 01 00 02"}, "card 1  K8 . . . . . . . . K1  on: none\n", 0},
        ActionCase{"COM2 pulse 3",
                   1,
                   {"06 01 04 03", "07 01 04 02"},
                   "card 1  K8 . . . . . . . # K1  on: K1\n",
                   1},
        ActionCase{"COM2 options",
                   0,
                   {"04 01 00 05"},
                   "card 1  options 0x01  bit 0 on: acts on broadcasts  bit 1 off: broadcasts not "
                   "blocked\n",
                   0},
        ActionCase{"COM2 options 3 --json",
                   0,
                   {"05 01 03 07"},
                   "{\"card\": 1, \"options\": 3, \"broadcasts\": true, \"broadcasts_blocked\": "
                   "true}\n",
                   0}),
    CaseName());

TEST_F(Ctl, DrawsWithUtf8GlyphsOnlyWhenTheConsoleShowsThem) {
  platform.utf8Console = true;
  chain.cards[0].relays = 9;
  EXPECT_EQ(run("COM2 status"), 0);
  EXPECT_EQ(platform.output,
            "card 1  K8 \u25cb \u25cb \u25cb \u25cb \u25cf \u25cb \u25cb \u25cf K1  on: K4 K1\n");
}

TEST_F(Ctl, ABroadcastShowsEveryCardsAnswer) {
  chain = vcard::makeChain(3);
  chain.cards[1].relays = 1;
  EXPECT_EQ(run("COM2 -c 0 --json status"), 0);
  EXPECT_EQ(commands(), (Frames{"02 00 00 02"}));
  EXPECT_EQ(platform.output,
            "{\"card\": 1, \"relays\": 0, \"on\": []}\n"
            "{\"card\": 2, \"relays\": 1, \"on\": [1]}\n"
            "{\"card\": 3, \"relays\": 0, \"on\": []}\n");

  platform.output.clear();
  EXPECT_EQ(run("COM2 -c 0 status 1"), 0);
  EXPECT_EQ(platform.output, "card 1  off\ncard 2  on\ncard 3  off\n");

  platform.output.clear();
  EXPECT_EQ(run("COM2 scan --json"), 0);
  EXPECT_EQ(platform.output, "{\"cards\": 3, \"firmware\": [11, 11, 11]}\n");
}

TEST_F(Ctl, AddressesTheCardAskedFor) {
  chain = vcard::makeChain(3);
  EXPECT_EQ(run("COM2 -c 3 on 8"), 0);
  EXPECT_EQ(commands(), (Frames{"06 03 80 85"}));
  EXPECT_EQ(relays(3), 0x80);
  EXPECT_EQ(relays(1), 0);
  EXPECT_EQ(platform.output, "card 3  K8 # . . . . . . . K1  on: K8\n");
}

TEST_F(Ctl, ACardBeyondTheRingIsReportedAndNothingIsSentToIt) {
  chain = vcard::makeChain(3);
  EXPECT_EQ(run("COM2 -c 4 on 1"), 3);
  EXPECT_EQ(commands(), Frames{});
  EXPECT_EQ(platform.output, "");
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: COM2: card 4 is not on the ring: 3 cards answered the setup frame; "
            "nothing was sent to it\n");
}

struct RetryCase {
  const char* name;
  std::map<int, Fault> faults;
  Frames frames;
  int status;
  const char* error;
  std::uint8_t after;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public Ctl, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, ResendsUntilTheCardConfirmsTwiceMoreAtMost) {
  const RetryCase& c = GetParam();
  faults = c.faults;
  EXPECT_EQ(run("COM2 on 2"), c.status);
  EXPECT_EQ(commands(), c.frames);
  EXPECT_EQ(platform.errorOutput, c.error);
  EXPECT_EQ(platform.output.empty(), c.status != 0);
  EXPECT_EQ(relays(), c.after);
}

const std::string kOn = "06 01 02 05";

INSTANTIATE_TEST_SUITE_P(
    Faults, Retry,
    ::testing::Values(
        RetryCase{"AnswerLostOnce", {{2, Fault::answerLost}}, {kOn, kOn}, 0, "", 2},
        RetryCase{"RejectedOnce", {{2, Fault::corrupted}}, {kOn, kOn}, 0, "", 2},
        RetryCase{"LostTwice",
                  {{2, Fault::lostOnTheWay}, {3, Fault::answerLost}},
                  {kOn, kOn, kOn},
                  0,
                  "",
                  2},
        RetryCase{"LostThreeTimes",
                  {{2, Fault::lostOnTheWay}, {3, Fault::lostOnTheWay}, {4, Fault::lostOnTheWay}},
                  {kOn, kOn, kOn},
                  3,
                  "schaltixctl: COM2: card 1, command 6 (set single): no card answered (3 "
                  "tries)\n",
                  0},
        RetryCase{"RejectedThreeTimes",
                  {{2, Fault::corrupted}, {3, Fault::corrupted}, {4, Fault::corrupted}},
                  {kOn, kOn, kOn},
                  3,
                  "schaltixctl: COM2: card 1, command 6 (set single): the card rejected the "
                  "frame (a bad frame or an unknown command) (3 tries)\n",
                  0}),
    CaseName());

struct ToggleCase {
  const char* name;
  std::map<int, Fault> faults;  // frame 2 reads the relays, frame 3 is the first toggle
  Frames frames;
};

void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

class ExactlyOnce : public Ctl, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(ExactlyOnce, ALostToggleIsReadBackBeforeAnythingIsResent) {
  faults = GetParam().faults;
  chain.cards[0].relays = 0x09;
  EXPECT_EQ(run("COM2 toggle 1"), 0) << platform.errorOutput;
  EXPECT_EQ(commands(), GetParam().frames);
  EXPECT_EQ(relays(), 0x08);
  EXPECT_EQ(platform.output, "card 1  K8 . . . . # . . . K1  on: K4\n");
}

const std::string kRead = "02 01 00 03", kToggle = "08 01 01 08";

INSTANTIATE_TEST_SUITE_P(
    Faults, ExactlyOnce,
    ::testing::Values(
        ToggleCase{"Answered", {}, {kRead, kToggle}},
        ToggleCase{"TakenAnswerLost", {{3, Fault::answerLost}}, {kRead, kToggle, kRead}},
        ToggleCase{"NeverArrived", {{3, Fault::lostOnTheWay}}, {kRead, kToggle, kRead, kToggle}},
        ToggleCase{"Rejected", {{3, Fault::corrupted}}, {kRead, kToggle, kRead, kToggle}},
        ToggleCase{"TakenAndTheReadBackLostOnce",
                   {{3, Fault::answerLost}, {4, Fault::answerLost}},
                   {kRead, kToggle, kRead, kRead}},
        ToggleCase{"FirstReadLost", {{2, Fault::answerLost}}, {kRead, kRead, kToggle}},
        ToggleCase{"NeverArrivedTwice",
                   {{3, Fault::lostOnTheWay}, {5, Fault::lostOnTheWay}},
                   {kRead, kToggle, kRead, kToggle, kRead, kToggle}}),
    CaseName());

TEST_F(ExactlyOnce, AToggleThatNeverArrivesIsGivenUpAfterThreeAndTheRelaysStayAsTheyWere) {
  faults = {{3, Fault::lostOnTheWay}, {5, Fault::lostOnTheWay}, {7, Fault::lostOnTheWay}};
  chain.cards[0].relays = 0x09;
  EXPECT_EQ(run("COM2 toggle 1"), 3);
  EXPECT_EQ(commands(), (Frames{kRead, kToggle, kRead, kToggle, kRead, kToggle, kRead}));
  EXPECT_EQ(relays(), 0x09);
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: COM2: card 1, command 8 (toggle): no card answered (3 tries); the "
            "relays are as they were\n");
}

TEST_F(ExactlyOnce, ARelayChangedBehindItsBackIsReportedNotGuessedAt) {
  faults = {{3, Fault::answerLost}};
  onFrame = [this](int frame) {
    if (frame == 3) chain.cards[0].relays = 0x40;
  };
  EXPECT_EQ(run("COM2 toggle 1"), 3);
  EXPECT_EQ(commands(), (Frames{kRead, kToggle, kRead}));
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: COM2: card 1: its relays went from 0x00 to 0x41, which the toggle does "
            "not explain\n");
}

TEST_F(ExactlyOnce, ABroadcastThatReachedSomeCardsIsFinishedCardByCard) {
  chain = vcard::makeChain(3);
  chain.cards[2].relays = 0x03;
  faults = {{3, Fault::firstCardOnly}};
  EXPECT_EQ(run("COM2 -c 0 toggle 1"), 0) << platform.errorOutput;
  EXPECT_EQ(commands(),
            (Frames{"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 02 01 0b", "08 03 01 0a"}));
  EXPECT_EQ(relays(1), 0x01);
  EXPECT_EQ(relays(2), 0x01);
  EXPECT_EQ(relays(3), 0x02);
  EXPECT_EQ(platform.output,
            "card 1  K8 . . . . . . . # K1  on: K1\n"
            "card 2  K8 . . . . . . . # K1  on: K1\n"
            "card 3  K8 . . . . . . # . K1  on: K2\n");
}

TEST_F(ExactlyOnce, ABroadcastThatReachedNoCardIsSentAgain) {
  chain = vcard::makeChain(2);
  faults = {{3, Fault::lostOnTheWay}};
  EXPECT_EQ(run("COM2 -c 0 toggle 1"), 0) << platform.errorOutput;
  EXPECT_EQ(commands(), (Frames{"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 00 01 09"}));
  EXPECT_EQ(relays(1), 0x01);
  EXPECT_EQ(relays(2), 0x01);
}

class Pulse : public Ctl {};

TEST_F(Pulse, HoldsStopRequestsFromBeforeTheRelaysGoOnAndWaitsTheTimeGiven) {
  EXPECT_EQ(run("COM2 pulse 2 --for 0.3"), 0);
  EXPECT_EQ(platform.callsOf({"HoldStopRequests", "WriteFile", "WaitForStop"}),
            (std::vector<std::string>{"WriteFile 4", "HoldStopRequests", "WriteFile 4",
                                      "WaitForStop 300 0", "WriteFile 4", "WaitForStop 0 0"}));
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(relays(), 0);
}

TEST_F(Pulse, ASignalDuringTheWaitSwitchesTheRelaysOffAndEndsWith128PlusIt) {
  platform.stopRequest = FakePlatform::StopRequest{100000, 15};
  EXPECT_EQ(run("COM2 pulse 2"), 143);
  EXPECT_EQ(platform.callsOf({"WaitForStop"}).front(), "WaitForStop 1000 15");
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(relays(), 0);
  EXPECT_EQ(platform.output, "card 1  K8 . . . . . . . . K1  on: none\n");
  EXPECT_LT(platform.nowUs, 200000u);
}

TEST_F(Pulse, ASignalWhileTheRelaysGoOffStillEndsTheRunAsItsOwn) {
  onFrame = [this](int frame) {
    if (frame == 3) platform.stopRequest = FakePlatform::StopRequest{platform.nowUs, 1};
  };
  EXPECT_EQ(run("COM2 pulse 2 --for 0.01"), 129);
  EXPECT_EQ(relays(), 0);
}

TEST_F(Pulse, AnOnThatWasNeverConfirmedIsSwitchedOffAnyway) {
  faults = {{2, Fault::answerLost}, {3, Fault::answerLost}, {4, Fault::answerLost}};
  EXPECT_EQ(run("COM2 pulse 2"), 3);
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "06 01 02 05", "06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(relays(), 0);
  EXPECT_EQ(platform.callsOf({"WaitForStop"}), std::vector<std::string>{});
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: COM2: card 1, command 6 (set single): no card answered (3 tries); the "
            "relays were switched off again\n");
}

TEST_F(Ctl, ASilentLineEndsTheRunAfterOneTimeout) {
  silent = true;
  EXPECT_EQ(run("COM2 --timeout 40 status"), 3);
  EXPECT_EQ(platform.writes.size(), 1u);
  EXPECT_GE(platform.nowUs, 40000u);
  EXPECT_LT(platform.nowUs, 45000u);
  EXPECT_EQ(platform.errorOutput, "schaltixctl: COM2: no card answered the setup frame (1 try)\n");
  EXPECT_EQ(platform.output, "");
}

TEST_F(Ctl, ASetupAnswerThatStopsShortIsSentAgain) {
  chain = vcard::makeChain(2);
  faults = {{1, Fault::firstAnswerOnly}};
  EXPECT_EQ(run("COM2 -c 2 on 1"), 0) << platform.errorOutput;
  EXPECT_EQ(platform.writes.size(), 3u);
  EXPECT_EQ(platform.writes[1], std::string("\x01\x01\x01\x01", 4));
  EXPECT_EQ(relays(2), 1);
}

TEST_F(Ctl, ThePortInAMessageCannotSteerTheTerminal) {
  platform.naming = DeviceNaming::posix;
  platform.createFileFailures = 1;
  EXPECT_EQ(run("/dev/tty\x1b]0;x\x07 status"), 1);
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: /dev/tty\\x1b]0;x\\x07: cannot open the port: it is absent, not a serial "
            "port, or held by another program\n");
}

constexpr const char* kLineFailed =
    "the line to the card failed (the port stopped working: cable or adapter unplugged?)";

TEST_F(Ctl, ALineThatFailsExitsOne) {
  platform.writeFileOk = false;
  EXPECT_EQ(run("COM2 status"), 1);
  EXPECT_EQ(platform.errorOutput, std::string("schaltixctl: COM2: ") + kLineFailed + "\n");
}

// A line whose far end goes away fails the next write or the read of the answer, whichever
// comes first; one message says so either way.
struct LineLossCase {
  const char* name;
  bool writeFails;  // else the read of the answer to the command fails
};

class LineLoss : public Ctl, public ::testing::WithParamInterface<LineLossCase> {};

TEST_P(LineLoss, IsToldTheSameWhicheverCallNoticesIt) {
  const bool writeFails = GetParam().writeFails;
  onFrame = [this, writeFails](int frame) {
    if (writeFails && frame == 1) platform.writeFileOk = false;  // after the setup frame
    if (!writeFails && frame == 2) platform.readFileOk = false;  // after the command frame
  };
  EXPECT_EQ(run("COM2 status"), 1);
  EXPECT_EQ(platform.errorOutput,
            std::string("schaltixctl: COM2: card 1, command 2 (get port): ") + kLineFailed + "\n");
  EXPECT_FALSE(platform.portOpen);
}

INSTANTIATE_TEST_SUITE_P(Calls, LineLoss,
                         ::testing::Values(LineLossCase{"write", true},
                                           LineLossCase{"read", false}),
                         [](const ::testing::TestParamInfo<LineLossCase>& info) {
                           return std::string(info.param.name);
                         });

struct OpenCase {
  const char* name;
  DeviceNaming naming;
  int failures;
  std::uint32_t error;
  int status;
  std::size_t opens;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class Open : public Ctl, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Open, APortHeldOnWindowsIsTriedAgainForFiveSeconds) {
  const OpenCase& c = GetParam();
  platform.naming = c.naming;
  platform.createFileFailures = c.failures;
  platform.lastErrorCode = c.error;
  EXPECT_EQ(run("COM2 status"), c.status);
  EXPECT_EQ(platform.openedPaths.size(), c.opens);
  if (c.status == 1) {
    EXPECT_EQ(platform.errorOutput,
              "schaltixctl: COM2: cannot open the port: it is absent, not a serial port, or held "
              "by another program\n");
  }
  for (const auto& call : platform.callsOf({"Sleep"})) EXPECT_EQ(call, "Sleep 10");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Open,
    ::testing::Values(OpenCase{"HeldAWhile", DeviceNaming::windows, 3, 5, 0, 4},
                      OpenCase{"SharingViolation", DeviceNaming::windows, 1, 32, 0, 2},
                      OpenCase{"HeldTooLong", DeviceNaming::windows, 1000000, 5, 1, 501},
                      OpenCase{"Absent", DeviceNaming::windows, 1, 2, 1, 1},
                      OpenCase{"OnPosixTheBindingQueues", DeviceNaming::posix, 1, 5, 1, 1}),
    CaseName());

TEST(RunLockName, IsOneNamePerDeviceWhateverItsSpelling) {
  EXPECT_EQ(runLockName("COM2"), "Global\\schaltix-port-COM2");
  EXPECT_EQ(runLockName("com2"), "Global\\schaltix-port-COM2");
  EXPECT_EQ(runLockName("COM012"), "Global\\schaltix-port-COM12");
  EXPECT_EQ(runLockName("Port6"), "Global\\schaltix-port-PORT6");
  EXPECT_EQ(runLockName("Com2:"), "");
}

TEST_F(Ctl, OnWindowsARunQueuesBehindTheOthersForItsPortUntilItEnds) {
  EXPECT_EQ(run("com2 status"), 0);
  EXPECT_EQ(platform.callsOf(
                {"CreateMutexA", "WaitForRunLock", "ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"CreateMutexA Global\\schaltix-port-COM2",
                                      "WaitForRunLock 5000", "CreateFileA COM2 c0000000 3 3 0",
                                      "CloseHandle", "ReleaseMutex", "CloseHandle"}));
}

TEST_F(Ctl, RunsAheadThatKeepThePortPastFiveSecondsEndTheRunWithoutOpeningIt) {
  platform.runLockFree = false;
  EXPECT_EQ(run("COM2 status"), 1);
  EXPECT_EQ(platform.callsOf({"WaitForRunLock", "ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"WaitForRunLock 5000", "CloseHandle"}));
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: COM2: the port is still in use by other runs of schaltixctl after 5 s\n");
}

TEST_F(Ctl, ARunLockThatCannotBeMadeLeavesTheRunAsItWouldBeWithout) {
  platform.runLockAvailable = false;
  EXPECT_EQ(run("COM2 status"), 0);
  EXPECT_EQ(platform.callsOf({"ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"CreateFileA COM2 c0000000 3 3 0", "CloseHandle"}));
}

TEST_F(Ctl, OnPosixTheBindingsOpenQueuesAndThereIsNoRunLock) {
  platform.naming = DeviceNaming::posix;
  EXPECT_EQ(run("/dev/ttyUSB0 status"), 0);
  EXPECT_EQ(platform.callsOf({"CreateMutexA", "WaitForRunLock", "ReleaseMutex"}),
            std::vector<std::string>{});
  EXPECT_EQ(platform.openedPaths, std::vector<std::string>{"/dev/ttyUSB0"});
}

TEST_F(Ctl, ABadCommandLineSendsNothingAndNamesTheArgument) {
  EXPECT_EQ(run("COM2 on 9"), 2);
  EXPECT_EQ(platform.openedPaths.size(), 0u);
  EXPECT_EQ(platform.writes.size(), 0u);
  EXPECT_EQ(platform.output, "");
  EXPECT_EQ(platform.errorOutput,
            "schaltixctl: relay \"9\": relays are 1 to 8, all, ranges such as 2-5 and lists such "
            "as 1,4\nTry 'schaltixctl --help'.\n");
}

TEST_F(Ctl, HelpAndVersionGoToStandardOutputWithoutTouchingThePort) {
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(platform.output, kHelp);
  platform.output.clear();
  EXPECT_EQ(run("COM2 status -V"), 0);
  EXPECT_EQ(platform.output.rfind("schaltixctl ", 0), 0u);
  EXPECT_EQ(platform.output.back(), '\n');
  EXPECT_EQ(platform.openedPaths.size(), 0u);
  EXPECT_EQ(platform.errorOutput, "");
}

}  // namespace
}  // namespace schaltix::ctl
