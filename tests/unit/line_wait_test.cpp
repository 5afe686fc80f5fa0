#include "serial/line_wait.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using namespace win;

// Each modem-status poll moves the fake's time on by 1 ms, so poll k sees the line as it
// is k ms after the start.
struct LineWait : ::testing::Test {
  FakePlatform fake;
  MillisecondClock clock;

  // The line is on from `onFromMs` on. After 10 s it comes on anyway, so that a wait that
  // never ends fails its checks instead of hanging the test.
  void lineOnFrom(std::uint64_t onFromMs, std::uint32_t line) {
    fake.modemStatusNow = [this, onFromMs, line] {
      return fake.nowUs >= std::min<std::uint64_t>(onFromMs, 10000) * 1000 ? line : 0u;
    };
  }
  std::size_t polls() const { return fake.callsOf({"GetCommModemStatus"}).size(); }
  bool wait(std::uint32_t line, std::uint32_t limitMs) {
    return waitForLine(fake, clock, FakePlatform::kPort, line, limitMs);
  }
};

TEST_F(LineWait, SucceedsAtTheFirstPollThatSeesTheLine) {
  lineOnFrom(40, MS_DSR_ON);
  EXPECT_TRUE(wait(MS_DSR_ON, 100));
  EXPECT_EQ(polls(), 40u);
}

TEST_F(LineWait, FailsOnceMoreThanTheLimitHasPassed) {
  fake.modemStatus = MS_DSR_ON;  // the other line
  EXPECT_FALSE(wait(MS_RLSD_ON, 100));
  EXPECT_EQ(polls(), 101u);
  EXPECT_EQ(fake.nowUs, 101000u);
}

TEST_F(LineWait, CountsALineThatComesOnInTheLastPoll) {
  lineOnFrom(101, MS_RLSD_ON);
  EXPECT_TRUE(wait(MS_RLSD_ON, 100));
  EXPECT_EQ(polls(), 101u);
}

TEST_F(LineWait, WaitsTheFullLimitWhenTheLineComesOnJustInTime) {
  lineOnFrom(100, MS_RLSD_ON);
  EXPECT_TRUE(wait(MS_RLSD_ON, 100));
  EXPECT_EQ(polls(), 100u);
}

TEST_F(LineWait, FailsAtOnceWhenTheModemStatusCannotBeRead) {
  fake.modemStatusOk = false;
  EXPECT_FALSE(wait(MS_DSR_ON, 1000));
  EXPECT_EQ(polls(), 1u);
}

TEST_F(LineWait, MeasuresAcrossTheWrapOfTheClock) {
  fake.performanceCounterAvailable = false;
  fake.tickOffsetMs = 0xFFFFFFFFu - 10;
  lineOnFrom(100000, MS_DSR_ON);  // never, within the limit
  EXPECT_FALSE(wait(MS_DSR_ON, 100));
  EXPECT_EQ(polls(), 101u);
}

}  // namespace
}  // namespace schaltix
