#include "app/delay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using testing::keyPress;
using Calls = std::vector<std::string>;

const std::vector<std::string_view> kWaitCalls{"Sleep", "PeekConsoleInputA"};

struct SlicePattern {
  std::uint32_t ms;
  Calls calls;  // sleeps and key checks (each check peeks once on an empty console)
};

void PrintTo(const SlicePattern& c, std::ostream* os) { *os << c.ms << " ms"; }

class DelaySlices : public ::testing::TestWithParam<SlicePattern> {};

TEST_P(DelaySlices, SleepsInFiftyMillisecondSlicesWithAKeyCheckBeforeEachButTheLast) {
  FakePlatform platform;
  platform.hasConsole = true;
  delay(platform, GetParam().ms);
  EXPECT_EQ(platform.callsOf(kWaitCalls), GetParam().calls);
  EXPECT_EQ(platform.nowUs, GetParam().ms * 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DelaySlices,
    ::testing::Values(SlicePattern{0, {"Sleep 0"}}, SlicePattern{50, {"Sleep 50"}},
                      SlicePattern{99, {"Sleep 99"}},
                      SlicePattern{100, {"PeekConsoleInputA", "Sleep 50", "Sleep 50"}},
                      SlicePattern{120,
                                   {"PeekConsoleInputA", "Sleep 50", "PeekConsoleInputA",
                                    "Sleep 50", "Sleep 20"}},
                      SlicePattern{151,
                                   {"PeekConsoleInputA", "Sleep 50", "PeekConsoleInputA",
                                    "Sleep 50", "PeekConsoleInputA", "Sleep 50", "Sleep 1"}},
                      SlicePattern{250,
                                   {"PeekConsoleInputA", "Sleep 50", "PeekConsoleInputA",
                                    "Sleep 50", "PeekConsoleInputA", "Sleep 50",
                                    "PeekConsoleInputA", "Sleep 50", "Sleep 50"}}),
    CaseName());

TEST(Delay, WithoutAConsoleRunsTheFullWait) {
  FakePlatform platform;  // no console: every peek fails
  platform.consoleEvents.push_back(keyPress('x'));
  delay(platform, 250);
  EXPECT_EQ(platform.callsOf({"Sleep"}).size(), 5u);
  EXPECT_EQ(platform.nowUs, 250000u);
}

TEST(Delay, AKeyPressEndsALongWaitEarly) {
  FakePlatform platform;
  platform.hasConsole = true;
  platform.onSleep = [&](std::uint32_t) {
    if (platform.nowUs == 100000) platform.consoleEvents.push_back(keyPress('q'));
  };
  delay(platform, 250);
  EXPECT_EQ(platform.nowUs, 100000u);
  EXPECT_TRUE(platform.consoleEvents.empty());
}

TEST(Delay, AKeyPressDoesNotShortenAShortWait) {
  FakePlatform platform;
  platform.hasConsole = true;
  platform.consoleEvents.push_back(keyPress('q'));
  delay(platform, 50);
  EXPECT_EQ(platform.nowUs, 50000u);
  EXPECT_EQ(platform.consoleEvents.size(), 1u);  // not even looked at
}

struct ConsoleInput {
  const char* name;
  std::vector<win::InputRecord> events;
  bool counts;
};

void PrintTo(const ConsoleInput& c, std::ostream* os) { *os << c.name; }

class KeyCheck : public ::testing::TestWithParam<ConsoleInput> {};

win::InputRecord mouseEvent() {
  win::InputRecord record{};
  record.EventType = 2;  // MOUSE_EVENT
  return record;
}

TEST_P(KeyCheck, CountsOnlyKeysThatGiveACharacterOrAnExtendedKey) {
  FakePlatform platform;
  platform.hasConsole = true;
  for (const auto& event : GetParam().events) platform.consoleEvents.push_back(event);
  EXPECT_EQ(keyPressed(platform), GetParam().counts);
  EXPECT_TRUE(platform.consoleEvents.empty()) << "every waiting event is taken";
  EXPECT_FALSE(keyPressed(platform)) << "a press counts once";
}

INSTANTIATE_TEST_SUITE_P(
    Events, KeyCheck,
    ::testing::Values(ConsoleInput{"Nothing", {}, false},
                      ConsoleInput{"Letter", {keyPress('a')}, true},
                      ConsoleInput{"Enter", {keyPress('\r', 0x0D)}, true},
                      ConsoleInput{"ArrowKey", {keyPress(0, 0x25)}, true},
                      ConsoleInput{"FunctionKey", {keyPress(0, 0x70)}, true},
                      ConsoleInput{"ShiftAlone", {keyPress(0, 0x10)}, false},
                      ConsoleInput{"ControlAlone", {keyPress(0, 0x11)}, false},
                      ConsoleInput{"KeyRelease", {keyPress('a', 0x41, false)}, false},
                      ConsoleInput{"Mouse", {mouseEvent()}, false},
                      ConsoleInput{
                          "MouseThenLetter", {mouseEvent(), keyPress('a'), mouseEvent()}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyCheck, InstallsTheConsoleHandlerOnceAndRemovesItAtExit) {
  FakePlatform platform;
  keyPressed(platform);
  keyPressed(platform);
  EXPECT_EQ(platform.callsOf({"SetConsoleCtrlHandler", "atexit"}),
            (Calls{"SetConsoleCtrlHandler add", "atexit"}));
  ASSERT_NE(platform.ctrlHandler, nullptr);

  platform.exitProcess(0);
  EXPECT_EQ(platform.ctrlHandler, nullptr);
  EXPECT_EQ(platform.callsOf({"SetConsoleCtrlHandler"}).back(), "SetConsoleCtrlHandler remove");
}

TEST(KeyCheck, TreatsAClosingConsoleAsAKeyPress) {
  FakePlatform platform;
  platform.hasConsole = true;
  keyPressed(platform);
  ASSERT_NE(platform.ctrlHandler, nullptr);

  EXPECT_FALSE(platform.ctrlHandler(0)) << "Ctrl+C keeps its usual meaning";
  EXPECT_FALSE(keyPressed(platform));
  for (std::uint32_t event : {2u, 5u, 6u}) {  // close, log-off, shutdown
    EXPECT_TRUE(platform.ctrlHandler(event));
    EXPECT_TRUE(keyPressed(platform)) << event;
    EXPECT_FALSE(keyPressed(platform)) << event;
  }
}

}  // namespace
}  // namespace schaltix
