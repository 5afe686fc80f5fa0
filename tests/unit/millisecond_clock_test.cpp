/*
 * Runs MillisecondClock on a fake platform whose time the tests set in microseconds, and compares
 * its 32-bit millisecond readings. The first reading settles whether the performance counter or
 * the tick count is used, and the clock object keeps that choice, so each test starts with a new
 * one. Both sources wrap at 32 bits, and elapsed time comes from unsigned subtraction.
 */
#include "serial/millisecond_clock.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;

// Widened before the shift, since shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t kMsPerWrap = std::uint64_t{1} << 32;

// Counts times the reciprocal of the frequency would give 99.999... for 100 ms here, and
// the tick count times 0.001 would lose a millisecond at 4007; the readings are exact.
TEST(MillisecondClock, ReadsThePerformanceCounterInWholeMilliseconds) {
  FakePlatform fake;
  // At 10,000,000 counts a second, 100 ms are 1,000,000 counts.
  fake.performanceFrequency = 10000000;
  fake.nowUs = 100000;
  MillisecondClock clock;
  EXPECT_EQ(clock.now(fake), 100u);
  fake.nowUs = 100999;
  EXPECT_EQ(clock.now(fake), 100u);  // truncated, not rounded
  EXPECT_EQ(clock.source, MillisecondClock::Source::performanceCounter);
}

TEST(MillisecondClock, AsksForTheFrequencyOnlyAtTheFirstReading) {
  FakePlatform fake;
  MillisecondClock clock;
  for (int reading = 0; reading < 3; ++reading) clock.now(fake);
  EXPECT_EQ(fake.callsOf({"QueryPerformanceFrequency", "QueryPerformanceCounter"}),
            (std::vector<std::string>{"QueryPerformanceFrequency", "QueryPerformanceCounter",
                                      "QueryPerformanceCounter", "QueryPerformanceCounter"}));
}

TEST(MillisecondClock, FallsBackToTheTickCountForGood) {
  FakePlatform fake;
  fake.performanceCounterAvailable = false;
  fake.nowUs = 4007000;
  MillisecondClock clock;
  EXPECT_EQ(clock.now(fake), 4007u);
  // The counter is back, yet the call list below shows that its frequency is not asked for again.
  // Changing source between readings could make the time jump.
  fake.performanceCounterAvailable = true;
  fake.nowUs = 8000;
  EXPECT_EQ(clock.now(fake), 8u);
  EXPECT_EQ(
      fake.callsOf({"QueryPerformanceFrequency", "QueryPerformanceCounter", "GetTickCount"}),
      (std::vector<std::string>{"QueryPerformanceFrequency", "GetTickCount", "GetTickCount"}));
}

TEST(MillisecondClock, TakesAZeroFrequencyAsNoCounter) {
  FakePlatform fake;
  // The frequency is what counts are divided by, so zero cannot be used.
  fake.performanceFrequency = 0;
  fake.nowUs = 3000;
  MillisecondClock clock;
  EXPECT_EQ(clock.now(fake), 3u);
  EXPECT_EQ(clock.source, MillisecondClock::Source::tickCount);
}

TEST(MillisecondClock, WrapsTheTickCountAt32Bits) {
  FakePlatform fake;
  fake.performanceCounterAvailable = false;
  // 16 ms before the wrap: 32 ms later the reading is 0x10, and 0x10 - 0xFFFFFFF0 is 32 modulo
  // 2^32.
  fake.tickOffsetMs = 0xFFFFFFF0u;
  MillisecondClock clock;
  const std::uint32_t before = clock.now(fake);
  fake.nowUs += 32000;
  const std::uint32_t after = clock.now(fake);
  EXPECT_EQ(after, 0x10u);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 32u);
}

TEST(MillisecondClock, KeepsTheLow32BitsOfTheCounterReading) {
  FakePlatform fake;
  // 3 ms before the wrap; 8 ms later the full count is 2^32 + 5, of which 5 remains.
  fake.nowUs = (kMsPerWrap - 3) * 1000;
  MillisecondClock clock;
  const std::uint32_t before = clock.now(fake);
  EXPECT_EQ(before, 0xFFFFFFFDu);
  fake.nowUs += 8000;
  const std::uint32_t after = clock.now(fake);
  EXPECT_EQ(after, 5u);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 8u);
}

}  // namespace
}  // namespace schaltix
