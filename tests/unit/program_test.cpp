#include "app/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using Calls = std::vector<std::string>;

// Written out again here, byte for byte, so that a slip in the program's copy shows.
const std::string kCaption = " Schaltix    V20130818     www.schaltix.example     >>kvb'13<<";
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
const std::string kOpenFailure = std::string(7, ' ') + "Fehler beim " + char(0xD6) +
                                 "ffnen der seriellen Schnittstelle:" + std::string(3, ' ');

// The calls that show the shape of a run.
const std::vector<std::string_view> kOutline{"CreateFileA", "MessageBoxA", "WriteFile",
                                             "Sleep",       "CloseHandle", "exit"};

class Run : public ::testing::Test {
 protected:
  int run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "schaltix.exe");
    platform.arguments = std::move(arguments);
    programMain(platform);
    return platform.exitStatus;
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

  FakePlatform failing;
  failing.createFileFailures = 2;
  failing.arguments = {"schaltix.exe", "3", "1", "9", "Com7"};
  programMain(failing);
  ASSERT_EQ(failing.boxes.size(), 1u);
  EXPECT_EQ(failing.boxes[0].text, kOpenFailure + "Com7");
  EXPECT_EQ(failing.boxes[0].caption, kCaption);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
};

class UsageEnd : public Run, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageEnd, ShowsTheUsageBoxTouchesNoPortAndExitsTwo) {
  EXPECT_EQ(run(GetParam().arguments), kExitUsage);
  EXPECT_EQ(platform.callsOf(kOutline), (Calls{"MessageBoxA 0 30", "exit 2"}));
  EXPECT_TRUE(platform.openedPaths.empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageEnd,
                         ::testing::Values(UsageCase{"None", {}},
                                           UsageCase{"Three", {"3", "1", "9"}},
                                           UsageCase{"EmptyPort", {"3", "1", "9", ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, APortThatWillNotOpenIsTriedTwice250MillisecondsApartThenReported) {
  platform.createFileFailures = 2;
  EXPECT_EQ(run({"3", "1", "9", "Com7"}), kExitPortFailed);
  EXPECT_EQ(
      platform.callsOf(kOutline),
      (Calls{"CreateFileA COM7 c0000000 3 3 0", "Sleep 50", "Sleep 50", "Sleep 50", "Sleep 50",
             "Sleep 50", "CreateFileA COM7 c0000000 3 3 0", "MessageBoxA 0 10", "exit 1"}));
}

TEST_F(Run, ARejectedPortTextIsRetriedAndReportedWithTheArgumentUnchanged) {
  EXPECT_EQ(run({"3", "1", "9", "Com2:"}), kExitPortFailed);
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
  EXPECT_EQ(run({"3", "1", "9", "COM" + std::string(5000, '0') + "2"}), kExitSent);
  EXPECT_EQ(platform.openedPaths, Calls{"COM2"});
}

TEST_F(Run, TheExampleSwitchesRelaysFourAndOneAndExitsZero) {
  platform.bytesWaitingNow = [&] { return platform.writes.empty() ? 0u : 8u; };
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  EXPECT_EQ(platform.callsOf(kOutline),
            (Calls{"CreateFileA COM2 c0000000 3 3 0", "Sleep 50", "WriteFile 4", "Sleep 50",
                   "WriteFile 4", "Sleep 50", "Sleep 50", "CloseHandle", "exit 0"}));
  EXPECT_EQ(platform.writes, (Calls{"\x01\x01\x01\x01", "\x03\x01\x09\x0b"}));
  EXPECT_TRUE(platform.boxes.empty());
  EXPECT_FALSE(platform.portOpen);
}

// The console calls are schaltixctl's; schaltix.exe's Windows calls stay what they were.
TEST_F(Run, MakesNoneOfTheConsoleProgramsCalls) {
  const std::vector<std::string_view> consoleCalls{"WriteOutput",   "WriteError",
                                                   "ConsoleIsUtf8", "HoldStopRequests",
                                                   "WaitForStop",   "GetLastError"};
  platform.bytesWaitingNow = [&] { return platform.writes.empty() ? 0u : 8u; };
  run({"3", "1", "9", "Com2"});
  FakePlatform unopened;
  unopened.createFileFailures = 2;
  unopened.arguments = {"schaltix.exe", "3", "1", "9", "Com2"};
  programMain(unopened);
  FakePlatform usage;
  programMain(usage);
  EXPECT_EQ(platform.callsOf(consoleCalls), Calls{});
  EXPECT_EQ(unopened.callsOf(consoleCalls), Calls{});
  EXPECT_EQ(usage.callsOf(consoleCalls), Calls{});
}

// The same run on a system that names its ports by path: Linux numbers its ports from 0.
TEST_F(Run, OnPosixTheExampleOpensTheBuiltInPortNumberedFromZero) {
  platform.naming = DeviceNaming::posix;
  platform.bytesWaitingNow = [&] { return platform.writes.empty() ? 0u : 8u; };
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  EXPECT_EQ(platform.openedPaths, Calls{"/dev/ttyS1"});
  EXPECT_EQ(platform.writes, (Calls{"\x01\x01\x01\x01", "\x03\x01\x09\x0b"}));
}

TEST_F(Run, ASecondOpenThatWorksRunsTheExchangeWithoutABox) {
  platform.createFileFailures = 1;
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitSent);
  EXPECT_EQ(platform.openedPaths, (Calls{"COM2", "COM2"}));
  EXPECT_EQ(platform.writes.size(), 2u);
  EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(Run, ACommandFrameThatDoesNotGoOutExitsOne) {
  platform.writeShortBy = 1;
  EXPECT_EQ(run({"3", "1", "9", "Com2"}), kExitPortFailed);
  EXPECT_TRUE(platform.boxes.empty());
  EXPECT_FALSE(platform.portOpen);
}

TEST_F(Run, EmptyNumbersSendZerosAndArgumentsAfterThePortAreIgnored) {
  EXPECT_EQ(run({"", "", "", "Com2", "7", "7"}), kExitSent);
  ASSERT_EQ(platform.writes.size(), 2u);
  EXPECT_EQ(platform.writes[1], std::string(4, '\0'));
}

}  // namespace
}  // namespace schaltix
