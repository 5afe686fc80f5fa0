#include "ctl/ctl_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "ctl/ctl_usage.h"
#include "fake_console.h"
#include "fake_port.h"
#include "scripted_ring.h"

namespace schaltix::ctl {
namespace {

using schaltix::testing::FakeConsole;
using schaltix::testing::FakeLine;
using schaltix::testing::FakeOpener;
using schaltix::testing::Fault;
using schaltix::testing::portError;
using schaltix::testing::ScriptedRing;
using schaltix::testing::VirtualClock;
using Frames = std::vector<std::string>;

// schaltixctl over the fake port, with the virtual card's ring answering each frame 2.1 ms
// (one frame's time at 19200 baud) after it was written.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override { console.utf8Console = false; }

  int run(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t space = text.find(' ', at);
      words.push_back(text.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    const std::vector<std::string_view> arguments(words.begin(), words.end());
    return runCtl(arguments, naming, opener, console);
  }

  // The frames written after the setup frame, as "02 01 00 03".
  Frames commands() const { return ring.frames(2); }

  // Only the calls whose name is in `names`, in order.
  std::vector<std::string> callsOf(std::vector<std::string_view> names) const {
    std::vector<std::string> kept;
    for (const auto& call : line.calls)
      for (const auto name : names)
        if (call.substr(0, call.find(' ')) == name) kept.push_back(call);
    return kept;
  }

  DeviceNaming naming = DeviceNaming::windows;
  VirtualClock clock;
  FakeLine line{clock};
  FakeOpener opener{line};
  FakeConsole console{clock, line.calls};
  ScriptedRing ring{line, 1};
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
  ring.chain.cards[0].relays = c.before;
  EXPECT_EQ(run(c.line), 0) << console.errorOutput;
  EXPECT_EQ(line.writes.front(), std::string("\x01\x01\x01\x01", 4));
  EXPECT_EQ(commands(), c.frames);
  EXPECT_EQ(console.output, c.output);
  EXPECT_EQ(console.errorOutput, "");
  EXPECT_EQ(ring.relays(), c.after);
  EXPECT_FALSE(line.open);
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
  console.utf8Console = true;
  ring.chain.cards[0].relays = 9;
  EXPECT_EQ(run("COM2 status"), 0);
  EXPECT_EQ(console.output,
            "card 1  K8 \u25cb \u25cb \u25cb \u25cb \u25cf \u25cb \u25cb \u25cf K1  on: K4 K1\n");
}

TEST_F(Ctl, ABroadcastShowsEveryCardsAnswer) {
  ring.chain = vcard::makeChain(3);
  ring.chain.cards[1].relays = 1;
  EXPECT_EQ(run("COM2 -c 0 --json status"), 0);
  EXPECT_EQ(commands(), (Frames{"02 00 00 02"}));
  EXPECT_EQ(console.output,
            "{\"card\": 1, \"relays\": 0, \"on\": []}\n"
            "{\"card\": 2, \"relays\": 1, \"on\": [1]}\n"
            "{\"card\": 3, \"relays\": 0, \"on\": []}\n");

  console.output.clear();
  EXPECT_EQ(run("COM2 -c 0 status 1"), 0);
  EXPECT_EQ(console.output, "card 1  off\ncard 2  on\ncard 3  off\n");

  console.output.clear();
  EXPECT_EQ(run("COM2 scan --json"), 0);
  EXPECT_EQ(console.output, "{\"cards\": 3, \"firmware\": [11, 11, 11]}\n");
}

TEST_F(Ctl, AddressesTheCardAskedFor) {
  ring.chain = vcard::makeChain(3);
  EXPECT_EQ(run("COM2 -c 3 on 8"), 0);
  EXPECT_EQ(commands(), (Frames{"06 03 80 85"}));
  EXPECT_EQ(ring.relays(3), 0x80);
  EXPECT_EQ(ring.relays(1), 0);
  EXPECT_EQ(console.output, "card 3  K8 # . . . . . . . K1  on: K8\n");
}

TEST_F(Ctl, ACardBeyondTheRingIsReportedAndNothingIsSentToIt) {
  ring.chain = vcard::makeChain(3);
  EXPECT_EQ(run("COM2 -c 4 on 1"), 3);
  EXPECT_EQ(commands(), Frames{});
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(console.errorOutput,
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
  ring.faults = c.faults;
  EXPECT_EQ(run("COM2 on 2"), c.status);
  EXPECT_EQ(commands(), c.frames);
  EXPECT_EQ(console.errorOutput, c.error);
  EXPECT_EQ(console.output.empty(), c.status != 0);
  EXPECT_EQ(ring.relays(), c.after);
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
  ring.faults = GetParam().faults;
  ring.chain.cards[0].relays = 0x09;
  EXPECT_EQ(run("COM2 toggle 1"), 0) << console.errorOutput;
  EXPECT_EQ(commands(), GetParam().frames);
  EXPECT_EQ(ring.relays(), 0x08);
  EXPECT_EQ(console.output, "card 1  K8 . . . . # . . . K1  on: K4\n");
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
  ring.faults = {{3, Fault::lostOnTheWay}, {5, Fault::lostOnTheWay}, {7, Fault::lostOnTheWay}};
  ring.chain.cards[0].relays = 0x09;
  EXPECT_EQ(run("COM2 toggle 1"), 3);
  EXPECT_EQ(commands(), (Frames{kRead, kToggle, kRead, kToggle, kRead, kToggle, kRead}));
  EXPECT_EQ(ring.relays(), 0x09);
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: COM2: card 1, command 8 (toggle): no card answered (3 tries); the "
            "relays are as they were\n");
}

TEST_F(ExactlyOnce, ARelayChangedBehindItsBackIsReportedNotGuessedAt) {
  ring.faults = {{3, Fault::answerLost}};
  ring.onFrame = [this](int frame) {
    if (frame == 3) ring.chain.cards[0].relays = 0x40;
  };
  EXPECT_EQ(run("COM2 toggle 1"), 3);
  EXPECT_EQ(commands(), (Frames{kRead, kToggle, kRead}));
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: COM2: card 1: its relays went from 0x00 to 0x41, which the toggle does "
            "not explain\n");
}

TEST_F(ExactlyOnce, ABroadcastThatReachedSomeCardsIsFinishedCardByCard) {
  ring.chain = vcard::makeChain(3);
  ring.chain.cards[2].relays = 0x03;
  ring.faults = {{3, Fault::firstCardOnly}};
  EXPECT_EQ(run("COM2 -c 0 toggle 1"), 0) << console.errorOutput;
  EXPECT_EQ(commands(),
            (Frames{"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 02 01 0b", "08 03 01 0a"}));
  EXPECT_EQ(ring.relays(1), 0x01);
  EXPECT_EQ(ring.relays(2), 0x01);
  EXPECT_EQ(ring.relays(3), 0x02);
  EXPECT_EQ(console.output,
            "card 1  K8 . . . . . . . # K1  on: K1\n"
            "card 2  K8 . . . . . . . # K1  on: K1\n"
            "card 3  K8 . . . . . . # . K1  on: K2\n");
}

TEST_F(ExactlyOnce, ABroadcastThatReachedNoCardIsSentAgain) {
  ring.chain = vcard::makeChain(2);
  ring.faults = {{3, Fault::lostOnTheWay}};
  EXPECT_EQ(run("COM2 -c 0 toggle 1"), 0) << console.errorOutput;
  EXPECT_EQ(commands(), (Frames{"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 00 01 09"}));
  EXPECT_EQ(ring.relays(1), 0x01);
  EXPECT_EQ(ring.relays(2), 0x01);
}

class Pulse : public Ctl {};

TEST_F(Pulse, HoldsStopRequestsFromBeforeTheRelaysGoOnAndWaitsTheTimeGiven) {
  EXPECT_EQ(run("COM2 pulse 2 --for 0.3"), 0);
  EXPECT_EQ(callsOf({"hold", "write", "note", "wait"}),
            (std::vector<std::string>{"write 4", "hold", "write 4", "note a pulse until 20:41:01",
                                      "wait 300 0", "write 4", "note ", "wait 0 0"}));
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(ring.relays(), 0);
}

TEST_F(Pulse, ASignalDuringTheWaitSwitchesTheRelaysOffAndEndsWith128PlusIt) {
  console.stopRequest = FakeConsole::StopRequest{100000, 15};
  EXPECT_EQ(run("COM2 pulse 2"), 143);
  EXPECT_EQ(callsOf({"wait"}).front(), "wait 1000 15");
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(ring.relays(), 0);
  EXPECT_EQ(console.output, "card 1  K8 . . . . . . . . K1  on: none\n");
  EXPECT_LT(clock.nowUs, 200000u);
}

TEST_F(Pulse, ASignalWhileTheRelaysGoOffStillEndsTheRunAsItsOwn) {
  ring.onFrame = [this](int frame) {
    if (frame == 3) console.stopRequest = FakeConsole::StopRequest{clock.nowUs, 1};
  };
  EXPECT_EQ(run("COM2 pulse 2 --for 0.01"), 129);
  EXPECT_EQ(ring.relays(), 0);
}

TEST_F(Pulse, AnOnThatWasNeverConfirmedIsSwitchedOffAnyway) {
  ring.faults = {{2, Fault::answerLost}, {3, Fault::answerLost}, {4, Fault::answerLost}};
  EXPECT_EQ(run("COM2 pulse 2"), 3);
  EXPECT_EQ(commands(), (Frames{"06 01 02 05", "06 01 02 05", "06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(ring.relays(), 0);
  EXPECT_EQ(callsOf({"wait", "note"}), std::vector<std::string>{});
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: COM2: card 1, command 6 (set single): no card answered (3 tries); the "
            "relays were switched off again\n");
}

// The setup's answer is waited for as long as a ring of 255 cards takes, a second, however short
// the timeout; a line silent that long has no card on it, and the frame goes out once.
TEST_F(Ctl, ASilentLineEndsTheRunAfterOneSetupWait) {
  ring.silent = true;
  EXPECT_EQ(run("COM2 --timeout 40 status"), 3);
  EXPECT_EQ(line.writes.size(), 1u);
  EXPECT_GE(clock.nowUs, 1000000u);
  EXPECT_LT(clock.nowUs, 1005000u);
  EXPECT_EQ(console.errorOutput, "schaltixctl: COM2: no card answered the setup frame (1 try)\n");
  EXPECT_EQ(console.output, "");
}

TEST_F(Ctl, ASetupAnswerThatStopsShortIsSentAgain) {
  ring.chain = vcard::makeChain(2);
  ring.faults = {{1, Fault::firstAnswerOnly}};
  EXPECT_EQ(run("COM2 -c 2 on 1"), 0) << console.errorOutput;
  EXPECT_EQ(line.writes.size(), 3u);
  EXPECT_EQ(line.writes[1], std::string("\x01\x01\x01\x01", 4));
  EXPECT_EQ(ring.relays(2), 1);
}

// Whichever call meets the card's side going away, the run says the same and ends with 1.
struct LineCase {
  const char* name;
  std::function<void(FakeLine&, VirtualClock&)> fault;
  const char* error;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineFails : public Ctl, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineFails, WithOneMessageAndExitOne) {
  naming = DeviceNaming::posix;
  GetParam().fault(line, clock);
  EXPECT_EQ(run("/dev/ttyUSB0 status"), 1);
  EXPECT_EQ(console.errorOutput, std::string("schaltixctl: /dev/ttyUSB0: ") + GetParam().error);
  EXPECT_EQ(console.output, "");
}

constexpr char kGone[] = "the line to the card failed: the device has gone (EIO)\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, LineFails,
    ::testing::Values(LineCase{"HungUpBeforeTheSetupFrame",
                               [](FakeLine& l, VirtualClock& c) { l.hangUpAtUs = c.nowUs; }, kGone},
                      LineCase{"HungUpBeforeTheCommand",
                               [](FakeLine& l, VirtualClock& c) { l.hangUpAtUs = c.nowUs + 2200; },
                               kGone},
                      LineCase{"HungUpWhileTheSetupAnswerComes",
                               [](FakeLine& l, VirtualClock& c) { l.hangUpAtUs = c.nowUs + 1000; },
                               kGone},
                      LineCase{"WriteFailed",
                               [](FakeLine& l, VirtualClock&) {
                                 l.writeError = portError(PortStatus::ioFailed, 28, "write");
                               },
                               "the line to the card failed: write failed (ENOSPC)\n"},
                      LineCase{"ReadFailed",
                               [](FakeLine& l, VirtualClock&) {
                                 l.readError = portError(PortStatus::ioFailed, 9, "read");
                               },
                               "the line to the card failed: read failed (EBADF)\n"}),
    CaseName());

TEST_F(Ctl, OnWindowsALineFailureGivesWindowsOwnCode) {
  line.writeError = portError(PortStatus::ioFailed, 1167, "WriteFile");
  EXPECT_EQ(run("COM2 status"), 1);
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: COM2: the line to the card failed: WriteFile failed (error 1167)\n");
}

TEST_F(Ctl, ThePortInAMessageCannotSteerTheTerminal) {
  naming = DeviceNaming::posix;
  opener.failures = {portError(PortStatus::ioFailed)};
  EXPECT_EQ(run("/dev/tty\x1b]0;x\x07 status"), 1);
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: /dev/tty\\x1b]0;x\\x07: cannot open the port: it is absent, not a serial "
            "port, or held by another program\n");
}

// Why a port did not open, from the cause the port gave, with what to do about it.
struct OpenCase {
  const char* name;
  DeviceNaming naming;
  PortError error;
  const char* message;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFails : public Ctl, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFails, SaysWhyAndSendsNothing) {
  naming = GetParam().naming;
  opener.failures = {GetParam().error};
  const std::string port = naming == DeviceNaming::posix ? "/dev/ttyUSB0" : "COM3";
  EXPECT_EQ(run(port + " on 1"), 1);
  EXPECT_EQ(console.errorOutput, "schaltixctl: " + port + ": " + GetParam().message + "\n");
  EXPECT_EQ(line.writes.size(), 0u);
  EXPECT_EQ(console.output, "");
}

PortError withField(PortStatus status, std::string PortError::*field, std::string value) {
  PortError error = portError(status, 0, "open");
  error.*field = std::move(value);
  return error;
}

PortError deniedOn(const char* owner, const char* group, std::uint32_t mode) {
  PortError error = portError(PortStatus::accessDenied, 13, "open");
  error.owner = owner;
  error.group = group;
  error.mode = mode;
  return error;
}

PortError notFoundAmong(std::vector<std::string> present) {
  PortError error = portError(PortStatus::notFound, 2, "open");
  error.present = std::move(present);
  return error;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFails,
    ::testing::Values(
        OpenCase{"NotFound", DeviceNaming::posix, notFoundAmong({}),
                 "cannot open the port: no such device"},
        OpenCase{"NotFoundWithOthersThere", DeviceNaming::posix,
                 notFoundAmong({"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/ttyS0"}),
                 "cannot open the port: no such device; serial devices here: "
                 "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0, /dev/ttyS0"},
        OpenCase{"AccessDenied", DeviceNaming::posix,
                 withField(PortStatus::accessDenied, &PortError::group, "dialout"),
                 "cannot open the port: access denied: you are not in the group dialout that "
                 "owns it (sudo usermod -aG dialout $USER, then log in again)"},
        OpenCase{"AccessDeniedGroupMayReadAndWrite", DeviceNaming::posix,
                 deniedOn("root", "dialout", 0660),
                 "cannot open the port: access denied: you are not in the group dialout that "
                 "owns it (sudo usermod -aG dialout $USER, then log in again)"},
        OpenCase{"AccessDeniedOwnerOnly", DeviceNaming::posix, deniedOn("root", "root", 0600),
                 "cannot open the port: access denied: the device is root's with mode 0600, "
                 "which its group may not read and write; the udev rule "
                 "/usr/share/doc/schaltix/examples/60-relaycard.rules gives it to the group "
                 "dialout"},
        OpenCase{"AccessDeniedGroupMayOnlyRead", DeviceNaming::posix,
                 deniedOn("uucp", "dialout", 02640),
                 "cannot open the port: access denied: the device is uucp's with mode 2640, "
                 "which its group may not read and write; the udev rule "
                 "/usr/share/doc/schaltix/examples/60-relaycard.rules gives it to the group "
                 "dialout"},
        OpenCase{"AccessDeniedGroupUnknown", DeviceNaming::posix,
                 portError(PortStatus::accessDenied, 13, "open"),
                 "cannot open the port: access denied"},
        OpenCase{"Busy", DeviceNaming::posix, portError(PortStatus::busy, 16, "flock"),
                 "cannot open the port: another program holds it"},
        OpenCase{"BusyHolderKnown", DeviceNaming::posix,
                 withField(PortStatus::busy, &PortError::holder, "pid 4711 (minicom)"),
                 "cannot open the port: another program holds it: pid 4711 (minicom)"},
        OpenCase{"BusyWithAPulseOfAnotherRun", DeviceNaming::posix,
                 withField(PortStatus::busy, &PortError::note, "a pulse until 20:41:07"),
                 "cannot open the port: held by another run: a pulse until 20:41:07; --wait "
                 "SECONDS waits for it"},
        OpenCase{"BusyWithAPulseOfAnotherRunWhoseHolderIsKnown", DeviceNaming::posix,
                 [] {
                   PortError error =
                       withField(PortStatus::busy, &PortError::note, "a pulse until 20:41:07");
                   error.holder = "pid 4711 (schaltixctl)";
                   return error;
                 }(),
                 "cannot open the port: held by another run (pid 4711 (schaltixctl)): a pulse "
                 "until 20:41:07; --wait SECONDS waits for it"},
        OpenCase{"NotSerial", DeviceNaming::posix,
                 withField(PortStatus::notSerial, &PortError::reason,
                           "the controlling terminal of session 812"),
                 "cannot open the port: not a serial port: the controlling terminal of session "
                 "812"},
        OpenCase{"SetupFailed", DeviceNaming::posix,
                 portError(PortStatus::setupFailed, 22, "tcsetattr"),
                 "the port would not take the line settings (EINVAL)"},
        OpenCase{"UnknownCause", DeviceNaming::posix, portError(PortStatus::ioFailed),
                 "cannot open the port: it is absent, not a serial port, or held by another "
                 "program"},
        OpenCase{"WindowsNotFound", DeviceNaming::windows, portError(PortStatus::notFound, 2),
                 "cannot open the port: no such device"},
        OpenCase{"WindowsAccessDenied", DeviceNaming::windows,
                 withField(PortStatus::accessDenied, &PortError::group, "ignored"),
                 "cannot open the port: access denied"},
        OpenCase{"WindowsInUse", DeviceNaming::windows, portError(PortStatus::busy, 32),
                 "cannot open the port: in use by another program"},
        OpenCase{"WindowsHeldByARunAhead", DeviceNaming::windows,
                 withField(PortStatus::busy, &PortError::holder,
                           "another run of schaltixctl, ahead in the queue"),
                 "cannot open the port: held by another run of schaltixctl, ahead in the queue; "
                 "--wait SECONDS waits for it"},
        OpenCase{"WindowsNotSerial", DeviceNaming::windows,
                 portError(PortStatus::notSerial, 1, "GetCommState"),
                 "cannot open the port: not a serial port"}),
    CaseName());

class FakeLister final : public PortLister {
 public:
  std::vector<ListedPort> list() override { return ports; }
  std::vector<ListedPort> ports;
};

// The list on stdout and 0; none said in words and 1; and the port itself is never opened.
TEST_F(Ctl, PortsListsThePortsOrSaysThereAreNone) {
  FakeLister lister;
  lister.ports = {{"COM3", "\\Device\\VCP0", ""}, {"COM10", "\\Device\\Serial9", ""}};
  const std::vector<std::string_view> ports{"ports"};
  EXPECT_EQ(runCtl(ports, naming, opener, console, nullptr, &lister), 0);
  EXPECT_EQ(console.output,
            "COM3 -> \\Device\\VCP0  (FTDI driver)\n"
            "COM10 -> \\Device\\Serial9  (serial port driver serial.sys)\n");
  EXPECT_EQ(console.errorOutput, "");

  console.output.clear();
  lister.ports.clear();
  EXPECT_EQ(runCtl(ports, naming, opener, console, nullptr, &lister), 1);
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: no COM port found: the system lists none (a USB adapter gets one once "
            "its driver is installed)\n");

  console.errorOutput.clear();
  EXPECT_EQ(runCtl(ports, DeviceNaming::posix, opener, console, nullptr, &lister), 1);
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: no serial port found: nothing in /dev/serial/by-id/, and no serial "
            "device in /dev\n");
  EXPECT_TRUE(opener.opens.empty());
}

TEST_F(Ctl, WaitsForThePortAsLongAsToldAndFiveSecondsUnlessTold) {
  EXPECT_EQ(run("COM2 status"), 0);
  EXPECT_EQ(run("COM2 status --wait 0"), 0);
  EXPECT_EQ(run("--wait=60 COM2 status"), 0);
  EXPECT_EQ(run("COM2 status --wait 0.25"), 0);
  ASSERT_EQ(opener.opens.size(), 4u);
  EXPECT_EQ(opener.opens[0].waitMs, 5000u);
  EXPECT_EQ(opener.opens[1].waitMs, 0u);
  EXPECT_EQ(opener.opens[2].waitMs, 60000u);
  EXPECT_EQ(opener.opens[3].waitMs, 250u);
  EXPECT_EQ(opener.opens[0].path, "COM2");
}

// Typed in the device namespace, a COM port is opened as its short name would be, and named in
// the messages as typed.
TEST_F(Ctl, AComPortInTheDeviceNamespaceIsThatPort) {
  EXPECT_EQ(run("\\\\.\\COM10 status"), 0);
  EXPECT_EQ(run("\\\\.\\COM3 status"), 0);
  ASSERT_EQ(opener.opens.size(), 2u);
  EXPECT_EQ(opener.opens[0].path, "\\\\.\\COM10");
  EXPECT_EQ(opener.opens[1].path, "COM3");
}

TEST_F(Ctl, APortIsOpenedByItsPathWithTheCardsLine) {
  naming = DeviceNaming::posix;
  EXPECT_EQ(run("COM2 status"), 0);
  EXPECT_EQ(run("ttyUSB0 status"), 0);
  ASSERT_EQ(opener.opens.size(), 2u);
  EXPECT_EQ(opener.opens[0].path, "/dev/ttyS1");
  EXPECT_EQ(opener.opens[1].path, "/dev/ttyUSB0");
  EXPECT_EQ(opener.opens[1].settings.baud, 19200u);
}

TEST_F(Ctl, OutputThatCannotBeWrittenIsAFailure) {
  console.outputOk = false;
  EXPECT_EQ(run("COM2 status"), 1);
  EXPECT_EQ(console.errorOutput, "schaltixctl: the output could not be written\n");
  EXPECT_EQ(run("--help"), 1);
  console.errorOutput.clear();
  // A run that failed already keeps its own status.
  ring.silent = true;
  EXPECT_EQ(run("COM2 --timeout 40 status"), 3);
}

TEST_F(Ctl, ABadCommandLineSendsNothingAndNamesTheArgument) {
  EXPECT_EQ(run("COM2 on 9"), 2);
  EXPECT_EQ(opener.opens.size(), 0u);
  EXPECT_EQ(line.writes.size(), 0u);
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: relay \"9\": relays are 1 to 8, all, ranges such as 2-5 and lists such "
            "as 1,4\nTry 'schaltixctl --help'.\n");
}

TEST_F(Ctl, HelpAndVersionGoToStandardOutputWithoutTouchingThePort) {
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(console.output, kHelp);
  console.output.clear();
  EXPECT_EQ(run("COM2 status -V"), 0);
  EXPECT_EQ(console.output.rfind("schaltixctl ", 0), 0u);
  EXPECT_EQ(console.output.back(), '\n');
  EXPECT_EQ(opener.opens.size(), 0u);
  EXPECT_EQ(console.errorOutput, "");
}

TEST_F(Ctl, SlashQuestionMarkIsHelpOnWindowsAndAPathElsewhere) {
  EXPECT_EQ(run("/?"), 0);
  EXPECT_EQ(console.output, kHelp);
  console.output.clear();
  naming = DeviceNaming::posix;
  EXPECT_EQ(run("/?"), 2);
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: no action given after the port\nTry 'schaltixctl --help'.\n");
}

TEST_F(Pulse, TellsThoseWaitingForThePortUntilWhenItHoldsIt) {
  console.time = {23, 59, 30};
  EXPECT_EQ(run("COM2 pulse 2 --for 45"), 0);
  EXPECT_EQ(callsOf({"note"}), (std::vector<std::string>{"note a pulse until 00:00:15", "note "}));
}

TEST_F(Pulse, StopRequestsThatCannotBeHeldStartNoPulse) {
  console.holdOk = false;
  EXPECT_EQ(run("COM2 pulse 2"), 1);
  EXPECT_EQ(commands(), Frames{});
  EXPECT_EQ(console.errorOutput,
            "schaltixctl: COM2: stop requests could not be held; nothing was switched\n");
}

// A broadcast that the first card rejected did not switch anything; answered on its retry, it
// is a success like any other, and a toggle is still made once.
struct BroadcastCase {
  const char* line;
  int fault;  // the frame the first card gets damaged, counted from the setup frame
  Frames frames;
  std::uint8_t after;
};

void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.line; }

class RejectedBroadcast : public Ctl, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(RejectedBroadcast, EndsWithZeroAfterItsRetry) {
  ring.chain = vcard::makeChain(3);
  ring.faults = {{GetParam().fault, Fault::corrupted}};
  EXPECT_EQ(run(GetParam().line), 0) << console.errorOutput;
  EXPECT_EQ(console.errorOutput, "");
  EXPECT_EQ(commands(), GetParam().frames);
  for (std::size_t card = 1; card <= 3; ++card) EXPECT_EQ(ring.relays(card), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RejectedBroadcast,
    ::testing::Values(BroadcastCase{"COM2 -c 0 on 5", 2, {"06 00 10 16", "06 00 10 16"}, 0x10},
                      BroadcastCase{"COM2 -c 0 set 3", 2, {"03 00 03 00", "03 00 03 00"}, 3},
                      BroadcastCase{"COM2 -c 0 toggle 1",
                                    3,
                                    {"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 00 01 09"},
                                    1}),
    CaseName());

}  // namespace
}  // namespace schaltix::ctl
