/*
 * Checks one exchange with the relay card: a setup frame goes out, its answer is awaited, then the
 * command frame follows whether or not the answer came. The first tests take frames as plain
 * values. The rest open a SerialLink on the fake platform, script which bytes wait at the port and
 * when, call runExchange and read the recorded calls and writes. Time is the fake's and moves on
 * with the sleeps, so poll counts can be exact.
 */
#include "relay/exchange.h"

#include "app/delay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "fake_platform.h"
#include "relay/relay_frame.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using Calls = std::vector<std::string>;

struct FrameCase {
  std::int32_t command, address, data;
  RelayFrame frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << "command " << c.command << " address " << c.address << " data " << c.data;
}

class CommandFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CommandFrame, CarriesTheLowBytesAndTheirXor) {
  const auto& c = GetParam();
  const RelayFrame frame = commandFrame(c.command, c.address, c.data);
  EXPECT_EQ(frame.command, c.frame.command);
  EXPECT_EQ(frame.address, c.frame.address);
  EXPECT_EQ(frame.data, c.frame.data);
  EXPECT_EQ(frame.check, c.frame.check);
}

// Each number keeps its low byte, and the check is the XOR of the three bytes kept: 300 is 0x12C,
// so 44 stays, and 0xFF ^ 44 ^ 0xFF is 44 again.
INSTANTIATE_TEST_SUITE_P(Frames, CommandFrame,
                         ::testing::Values(FrameCase{3, 1, 9, {3, 1, 9, 0x0B}},
                                           FrameCase{0, 0, 0, {0, 0, 0, 0}},
                                           FrameCase{3, 1, 256, {3, 1, 0, 3 ^ 1}},
                                           FrameCase{-1, 300, 255, {0xFF, 44, 0xFF, 44}},
                                           FrameCase{8, 2, 0x1FF, {8, 2, 0xFF, 8 ^ 2 ^ 0xFF}}),
                         CaseName());

TEST(CommandFrame, GoesOnTheWireInOrder) {
  // Four different values reveal a swap of any two bytes. The check of 4 is not the XOR of 1, 2
  // and 3, which is 0, so it must go out as given, not worked out again.
  const auto bytes = frameBytes(RelayFrame{1, 2, 3, 4});
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), "\x01\x02\x03\x04");
}

// An open link on the fake port, with the program's own line settings.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(link.open(platform, "COM2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS"), kStatusOk);
    // Opening makes calls of its own; they are dropped so that the tests see the exchange's alone.
    platform.calls.clear();
  }
  std::size_t polls() const { return platform.callsOf({"ClearCommError"}).size(); }

  FakePlatform platform;
  SerialLink link;
  Delay pause{platform};
};

TEST_F(Exchange, DropsOldInputSendsTheSetupFrameWaitsForTheAnswerThenSendsTheCommand) {
  // Nothing waits until the setup frame is written, then eight bytes do, so the first poll ends
  // the wait.
  platform.bytesWaitingNow = [&] { return platform.writes.empty() ? 0u : 8u; };
  const ExchangeResult result = runExchange(link, pause, "3", "1", "9");
  EXPECT_EQ(result.sent, kStatusOk);
  EXPECT_TRUE(result.answered);
  // The purge must come before the setup frame, since after it the answer itself could be dropped.
  // Each poll follows a 50 ms sleep, and once the command is out another 100 ms pass in two
  // sleeps.
  EXPECT_EQ(
      platform.callsOf({"Sleep", "PurgeComm", "WriteFile", "ClearCommError", "PeekConsoleInputA"}),
      (Calls{"Sleep 50", "PurgeComm 8", "WriteFile 4", "Sleep 50", "ClearCommError", "WriteFile 4",
             "PeekConsoleInputA", "Sleep 50", "Sleep 50"}));
  EXPECT_EQ(platform.writes, (Calls{"\x01\x01\x01\x01", "\x03\x01\x09\x0b"}));
  EXPECT_TRUE(link.isOpen());
}

struct ReplyCase {
  const char* name;
  std::uint32_t waiting;
  bool countWorks;
  std::size_t polls;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyWait : public Exchange, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyWait, EndsAtEightBytesWaitingOrAfterTwentyPolls) {
  // This count is fixed and outlasts the purge, so here eight bytes pass for a fresh answer;
  // AnswerTiming tells old from new.
  platform.bytesWaiting = GetParam().waiting;
  platform.clearCommErrorOk = GetParam().countWorks;
  const ExchangeResult result = runExchange(link, pause, "3", "1", "9");
  EXPECT_EQ(polls(), GetParam().polls);
  // Holds for these rows because the answer is seen at the first poll or not at all; one seen at
  // the twentieth would count too, as AtTheLastPoll shows.
  EXPECT_EQ(result.answered, GetParam().polls < 20);
  EXPECT_EQ(platform.writes.size(), 2u) << "the command goes out in any case";
  EXPECT_EQ(result.sent, kStatusOk);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReplyWait,
                         ::testing::Values(ReplyCase{"Silent", 0, true, 20},
                                           ReplyCase{"SevenBytes", 7, true, 20},
                                           ReplyCase{"EightBytes", 8, true, 1},
                                           ReplyCase{"MoreBytes", 12, true, 1},
                                           ReplyCase{"CountFails", 8, false, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ArrivalCase {
  const char* name;
  std::int64_t afterSetupUs;  // when the answer lands, from the setup frame's write; < 0: before
  std::size_t bytes;
  bool answered;
};

class AnswerTiming : public Exchange, public ::testing::WithParamInterface<ArrivalCase> {};

// Only what the card sends after the setup frame, and within the wait, counts as its answer.
TEST_P(AnswerTiming, CountsOnlyAnAnswerThatCameAfterTheSetupFrameAndInTime) {
  const ArrivalCase& c = GetParam();
  if (c.afterSetupUs < 0) platform.arrive(std::string(c.bytes, '\xfe'));
  // The answer is timed from the setup frame's write; the command's write must not bring a second
  // one.
  platform.onWrite = [&](const std::string& bytes) {
    if (bytes == "\x01\x01\x01\x01" && c.afterSetupUs >= 0)
      platform.arrive(std::string(c.bytes, '\xfe'), static_cast<std::uint64_t>(c.afterSetupUs));
  };
  const ExchangeResult result = runExchange(link, pause, "3", "1", "9");
  EXPECT_EQ(result.answered, c.answered);
  EXPECT_EQ(platform.writes.size(), 2u);
}

// The setup frame leaves at 50 ms and the twentieth poll comes 20 * 50 = 1000 ms later, so an
// answer after 1000000 us is still seen and one after 1000001 us is not.
INSTANTIATE_TEST_SUITE_P(Arrivals, AnswerTiming,
                         ::testing::Values(ArrivalCase{"AtOnce", 5000, 8, true},
                                           ArrivalCase{"AtTheLastPoll", 1000000, 8, true},
                                           ArrivalCase{"AfterTheWait", 1000001, 8, false},
                                           ArrivalCase{"SevenBytes", 5000, 7, false},
                                           ArrivalCase{"StaleFromBefore", -1, 8, false},
                                           ArrivalCase{"StaleFromBeforeMany", -1, 64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stale bytes that cannot be dropped could pass for the answer, so the count proves nothing.
TEST_F(Exchange, AnAnswerCountedAfterAFailedPurgeIsNoAnswer) {
  platform.purgeCommOk = false;
  platform.bytesWaiting = 8;
  const ExchangeResult result = runExchange(link, pause, "3", "1", "9");
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(platform.writes.size(), 2u);
}

TEST_F(Exchange, AnAnswerArrivingLateEndsTheWaitAtThePollThatSeesIt) {
  platform.bytesWaitingNow = [&] { return platform.nowUs >= 300000 ? 8u : 0u; };
  runExchange(link, pause, "3", "1", "9");
  EXPECT_EQ(polls(), 5u);  // after the settle wait, polls at 100, 150, 200, 250, 300 ms
}

TEST_F(Exchange, ReportsACommandFrameThatDidNotGoOut) {
  platform.bytesWaiting = 8;
  platform.writeShortBy = 1;
  EXPECT_EQ(runExchange(link, pause, "3", "1", "9").sent, kStatusWriteFailed);
  // One write for each frame: a short write is reported, not tried again.
  EXPECT_EQ(platform.callsOf({"WriteFile"}).size(), 2u);
}

}  // namespace
}  // namespace schaltix
