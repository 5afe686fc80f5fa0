// The opener that schaltixctl uses until the bindings of the port are in: the queue of runs on
// Windows and the tries at a port that another program holds, over the recording fake seam.
#include "ctl/link_port.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_platform.h"

namespace schaltix::ctl {
namespace {

using schaltix::testing::FakePlatform;

// Each test opens ports through one LinkPortOpener on the fake platform, with default line
// settings. The port is closed when its OpenedPort goes out of scope, so tests that check the
// closing end it in an inner block first.
class LinkPorts : public ::testing::Test {
 protected:
  OpenedPort open(std::string_view path, std::uint32_t waitMs = 5000) {
    return opener.open(path, LineSettings{}, waitMs);
  }
  FakePlatform platform;
  LinkPortOpener opener{platform};
};

struct OpenCase {
  const char* name;
  DeviceNaming naming;
  // How many opens fail with the error below before one works; the last field counts the tries
  // expected in all.
  int failures;
  std::uint32_t error;
  PortStatus status;
  std::size_t opens;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class Open : public LinkPorts, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Open, APortHeldOnWindowsIsTriedAgainForTheWaitGiven) {
  const OpenCase& c = GetParam();
  platform.naming = c.naming;
  platform.createFileFailures = c.failures;
  platform.lastErrorCode = c.error;
  const OpenedPort opened = open(c.naming == DeviceNaming::windows ? "COM2" : "/dev/ttyS1");
  EXPECT_EQ(opened.error.status, c.status);
  EXPECT_EQ(opened.port != nullptr, c.status == PortStatus::ok);
  EXPECT_EQ(platform.openedPaths.size(), c.opens);
  for (const auto& call : platform.callsOf({"Sleep"})) EXPECT_EQ(call, "Sleep 10");
}

// HeldTooLong gets one try at once and one after each of the 5000 / 10 = 500 sleeps, 501 in all.
// On Windows errors 5 and 32 mean a held port and are tried again, while 2 ends the open at once.
// Under POSIX naming the same error 5 is a plain failure after one try.
INSTANTIATE_TEST_SUITE_P(
    Ports, Open,
    ::testing::Values(
        OpenCase{"HeldAWhile", DeviceNaming::windows, 3, 5, PortStatus::ok, 4},
        OpenCase{"SharingViolation", DeviceNaming::windows, 1, 32, PortStatus::ok, 2},
        OpenCase{"HeldTooLong", DeviceNaming::windows, 1000000, 5, PortStatus::busy, 501},
        OpenCase{"Absent", DeviceNaming::windows, 1, 2, PortStatus::notFound, 1},
        OpenCase{"OnPosixTheBindingQueues", DeviceNaming::posix, 1, 5, PortStatus::ioFailed, 1}),
    CaseName());

TEST_F(LinkPorts, WaitZeroTriesAHeldPortOnce) {
  platform.createFileFailures = 1000000;
  platform.lastErrorCode = 5;
  EXPECT_EQ(open("COM2", 0).error.status, PortStatus::busy);
  EXPECT_EQ(platform.openedPaths.size(), 1u);
}

// The lock works between runs only if every spelling of a device gives the same name, so the
// device prefix is cut off and the letters are made capitals. An empty path gives an empty name.
TEST(RunLockName, IsOneNamePerDeviceWhateverItsSpelling) {
  EXPECT_EQ(runLockName("COM2"), "Global\\schaltix-port-COM2");
  EXPECT_EQ(runLockName("com2"), "Global\\schaltix-port-COM2");
  EXPECT_EQ(runLockName("\\\\.\\COM12"), "Global\\schaltix-port-COM12");
  EXPECT_EQ(runLockName("\\\\.\\Port6"), "Global\\schaltix-port-PORT6");
  EXPECT_EQ(runLockName(""), "");
}

TEST_F(LinkPorts, OnWindowsARunQueuesBehindTheOthersForItsPortUntilItEnds) {
  { const OpenedPort opened = open("COM2"); }
  // The lock is taken before the port is opened and given up after the port is closed; the other
  // way round, the next run could find the port still held. The first CloseHandle is the port's,
  // the second the lock's.
  EXPECT_EQ(platform.callsOf(
                {"CreateMutexA", "WaitForRunLock", "ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"CreateMutexA Global\\schaltix-port-COM2",
                                      "WaitForRunLock 5000", "CreateFileA COM2 c0000000 3 3 0",
                                      "CloseHandle", "ReleaseMutex", "CloseHandle"}));
}

TEST_F(LinkPorts, RunsAheadThatKeepThePortPastTheWaitEndTheOpenWithoutIt) {
  platform.runLockFree = false;
  const OpenedPort opened = open("COM2");
  EXPECT_EQ(opened.error.status, PortStatus::busy);
  // The lock was never owned, so its handle is closed without a release, and the port is not
  // touched.
  EXPECT_EQ(platform.callsOf({"WaitForRunLock", "ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"WaitForRunLock 5000", "CloseHandle"}));
}

TEST_F(LinkPorts, ARunLockThatCannotBeMadeLeavesTheRunAsItWouldBeWithout) {
  platform.runLockAvailable = false;
  { const OpenedPort opened = open("COM2"); }
  EXPECT_EQ(platform.callsOf({"ReleaseMutex", "CreateFileA", "CloseHandle"}),
            (std::vector<std::string>{"CreateFileA COM2 c0000000 3 3 0", "CloseHandle"}));
}

TEST_F(LinkPorts, OnPosixTheBindingsOpenQueuesAndThereIsNoRunLock) {
  platform.naming = DeviceNaming::posix;
  EXPECT_NE(open("/dev/ttyUSB0").port, nullptr);
  EXPECT_EQ(platform.callsOf({"CreateMutexA", "WaitForRunLock", "ReleaseMutex"}),
            std::vector<std::string>{});
  EXPECT_EQ(platform.openedPaths, std::vector<std::string>{"/dev/ttyUSB0"});
}

TEST_F(LinkPorts, ReadsAndWritesGoToTheLink) {
  const OpenedPort opened = open("COM2");
  ASSERT_NE(opened.port, nullptr);
  platform.arrive("\x01\x02", 1000);
  char bytes[4];
  // Two bytes land after 1 ms, inside the 250 ms wait. Fewer than the four asked for is a good
  // read, not an error.
  const PortRead got = opened.port->read(bytes, sizeof bytes, 250);
  EXPECT_FALSE(failed(got.error));
  EXPECT_EQ(got.count, 2u);
  EXPECT_FALSE(failed(opened.port->write("abcd")));
  EXPECT_EQ(platform.writes.back(), "abcd");
  platform.writeFileOk = false;
  platform.lastErrorCode = 1167;
  const PortError error = opened.port->write("abcd");
  EXPECT_EQ(error.status, PortStatus::ioFailed);
  // The system's own code comes through unchanged beside the status.
  EXPECT_EQ(error.systemError, 1167);
}

}  // namespace
}  // namespace schaltix::ctl
