// The readers of the system's facts against fake trees, for the lines real systems write.
#include "platform/posix/system_facts.h"

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace schaltix {
namespace {

using testing::ScratchTree;

SystemRoots rootsIn(const ScratchTree& tree) {
  SystemRoots roots;
  roots.proc = tree.path("proc");
  roots.sys = tree.path("sys");
  roots.etc = tree.path("etc");
  roots.dev = tree.path("dev");
  roots.locks = tree.path("lock");
  return roots;
}

struct SessionCase {
  const char* name;
  std::string stat;  // of process 812
  dev_t device;
  pid_t session;
};

class SessionOfTerminal : public ::testing::TestWithParam<SessionCase> {};

// tty_nr holds the minor's low byte, twelve bits of major, then the minor's high bits.
TEST_P(SessionOfTerminal, IsReadFromTheProcessesStat) {
  ScratchTree tree;
  tree.write("proc/812/stat", GetParam().stat);
  tree.write("proc/813/stat", "813 (idle) S 1 813 813 0 -1 4194560 0 0\n");
  tree.folder("proc/self");
  EXPECT_EQ(sessionOfTerminal(rootsIn(tree), GetParam().device), GetParam().session);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SessionOfTerminal,
    ::testing::Values(SessionCase{"Shell", "812 (bash) S 800 812 812 34816 812 4194560 0 0\n",
                                  makedev(136, 0), 812},
                      SessionCase{"HighMinor", "812 (bash) S 800 812 700 1083436 812 0\n",
                                  makedev(136, 300), 700},
                      SessionCase{"NameWithSpacesAndParentheses",
                                  "812 (a) b (c) S 1 812 812 34817 0 0\n", makedev(136, 1), 812},
                      SessionCase{"SerialConsoleLogin", "812 (agetty) S 1 812 812 1088 0 0\n",
                                  makedev(4, 64), 812},
                      SessionCase{"AnotherTerminal", "812 (bash) S 800 812 812 34817 812 0\n",
                                  makedev(136, 0), 0},
                      SessionCase{"NoTerminal", "812 (daemon) S 1 812 812 0 -1 0\n",
                                  makedev(136, 0), 0},
                      SessionCase{"Truncated", "812 (bash) S 800", makedev(136, 0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupName, IsTheNameOfTheLineWithThatGid) {
  ScratchTree tree;
  tree.write("etc/group",
             "root:x:0:\n"
             "broken line\n"
             "uucp:x:10:\n"
             "dialout:x:20:alice,bob\n"
             "last:x:4242:");
  const SystemRoots roots = rootsIn(tree);
  EXPECT_EQ(groupName(roots, 20), "dialout");
  EXPECT_EQ(groupName(roots, 4242), "last");
  EXPECT_EQ(groupName(roots, 2), "") << "gid 2 is no prefix of 20";
  EXPECT_EQ(groupName(rootsIn(ScratchTree{}), 20), "") << "without a group file";
}

TEST(SerialDevicesPresent, NamesByIdFirstThenTheUsbSerialDevicesAsFullPaths) {
  ScratchTree tree;
  tree.link("dev/serial/by-id/usb-FTDI_B-if00-port0", "../../ttyUSB1");
  tree.link("dev/serial/by-id/usb-FTDI_A-if00-port0", "../../ttyUSB0");
  for (const char* name : {"ttyACM0", "ttyUSB1", "ttyUSB0", "ttyS0", "null"})
    tree.write(std::string("dev/") + name, "");
  const std::string dev = tree.path("dev");
  EXPECT_EQ(serialDevicesPresent(rootsIn(tree)),
            (std::vector<std::string>{dev + "/serial/by-id/usb-FTDI_A-if00-port0",
                                      dev + "/serial/by-id/usb-FTDI_B-if00-port0", dev + "/ttyUSB0",
                                      dev + "/ttyUSB1", dev + "/ttyACM0"}));
  ScratchTree bare;
  bare.folder("dev");
  EXPECT_TRUE(serialDevicesPresent(rootsIn(bare)).empty());
}

// By-id names with the devices they point to, then every other serial device once: the USB
// drivers' by name, the rest as sysfs shows them with hardware (a built-in port only with a
// UART found); a by-id name whose device has gone is left out.
TEST(SerialDevicesListed, AreTheByIdNamesAndTheOtherSerialDevices) {
  ScratchTree tree;
  for (const char* name :
       {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "ttyAMA0", "tty1", "null"})
    tree.write(std::string("dev/") + name, "");
  tree.link("dev/serial/by-id/usb-FTDI_B-if00-port0", "../../ttyUSB1");
  tree.link("dev/serial/by-id/usb-FTDI_A-if00-port0", tree.path("dev/ttyUSB0"));
  tree.link("dev/serial/by-id/usb-gone-if00-port0", "../../ttyUSB7");
  tree.folder("sys/class/tty/ttyS0/device");
  tree.write("sys/class/tty/ttyS0/type", "4\n");
  tree.folder("sys/class/tty/ttyS1/device");
  tree.write("sys/class/tty/ttyS1/type", "0\n");
  tree.folder("sys/class/tty/ttyAMA0/device");
  tree.folder("sys/class/tty/tty1");
  tree.write("sys/class/tty/console/active", "tty0 ttyAMA0\n");
  const std::string dev = tree.path("dev");
  std::vector<std::string> seen;
  for (const SerialDeviceEntry& entry : serialDevicesListed(rootsIn(tree)))
    seen.push_back(entry.path + (entry.target.empty() ? "" : " -> " + entry.target) +
                   (entry.kernelConsole ? " console" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      dev + "/serial/by-id/usb-FTDI_A-if00-port0 -> " + dev + "/ttyUSB0",
                      dev + "/serial/by-id/usb-FTDI_B-if00-port0 -> " + dev + "/ttyUSB1",
                      dev + "/ttyACM0", dev + "/ttyAMA0 console", dev + "/ttyS0"}));
  ScratchTree bare;
  bare.folder("dev");
  EXPECT_TRUE(serialDevicesListed(rootsIn(bare)).empty());
}

// The file's device in hex, as the kernel writes it; a waiter ("->") holds nothing.
TEST(FlockHolder, IsTheHolderOfTheLockOnThatFileButNeitherAWaiterNorThisProcess) {
  ScratchTree tree;
  tree.write("proc/locks",
             "1: POSIX  ADVISORY  WRITE 100 00:1a:7 0 EOF\n"
             "2: FLOCK  ADVISORY  WRITE 4711 00:1a:5 0 EOF\n"
             "2: -> FLOCK  ADVISORY  WRITE 4712 00:1a:5 0 EOF\n"
             "3: FLOCK  ADVISORY  WRITE 300 fd:0b:5 0 EOF\n");
  const SystemRoots roots = rootsIn(tree);
  EXPECT_EQ(flockHolder(roots, makedev(0, 0x1a), 5, 1), 4711);
  EXPECT_EQ(flockHolder(roots, makedev(0xfd, 0x0b), 5, 1), 300);
  EXPECT_EQ(flockHolder(roots, makedev(0, 0x1a), 7, 1), 0) << "a POSIX lock is no flock";
  EXPECT_EQ(flockHolder(roots, makedev(0, 0x1a), 5, 4711), 0) << "our own lock";
}

TEST(LockFileHolder, IsTheLivingProcessTheFileNames) {
  ScratchTree tree;
  tree.write("lock/LCK..ttyUSB0", "      4711\n");
  tree.write("lock/LCK..ttyUSB1", "      4712\n");  // its process is gone
  tree.write("lock/LCK..ttyUSB2", "garbage\n");
  tree.folder("proc/4711");
  const SystemRoots roots = rootsIn(tree);
  EXPECT_EQ(lockFileHolder(roots, "ttyUSB0", 1), 4711);
  EXPECT_EQ(lockFileHolder(roots, "ttyUSB0", 4711), 0) << "our own lock file";
  EXPECT_EQ(lockFileHolder(roots, "ttyUSB1", 1), 0);
  EXPECT_EQ(lockFileHolder(roots, "ttyUSB2", 1), 0);
  EXPECT_EQ(lockFileHolder(roots, "ttyUSB3", 1), 0);
}

TEST(KernelConsole, IsEveryNameInTheConsolesActiveList) {
  ScratchTree tree;
  tree.write("sys/class/tty/console/active", "tty0 ttyS0\n");
  tree.link("sys/dev/char/4:64", "../../devices/platform/serial8250/tty/ttyS0");
  tree.link("sys/dev/char/4:65", "../../devices/platform/serial8250/tty/ttyS1");
  const SystemRoots roots = rootsIn(tree);
  EXPECT_EQ(sysfsName(roots, makedev(4, 64)), "ttyS0");
  EXPECT_TRUE(isKernelConsole(roots, sysfsName(roots, makedev(4, 64))));
  EXPECT_FALSE(isKernelConsole(roots, sysfsName(roots, makedev(4, 65))));
  EXPECT_FALSE(isKernelConsole(roots, "ttyS")) << "a part of a name";
  EXPECT_FALSE(isKernelConsole(roots, sysfsName(roots, makedev(136, 3)))) << "no sysfs name";
}

TEST(ProcessText, IsThePidWithTheProcessNameWhereItIsKnown) {
  ScratchTree tree;
  tree.write("proc/4711/comm", "minicom\n");
  EXPECT_EQ(processText(rootsIn(tree), 4711), "pid 4711 (minicom)");
  EXPECT_EQ(processText(rootsIn(tree), 4712), "pid 4712");
}

}  // namespace
}  // namespace schaltix
