// `schaltixctl ports`: its lines, the drivers named by their devices, and the mark of a port
// that an MQTT bridge holds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/ports_text.h"
#include "ctl/posix_port_list.h"
#include "local/local_socket.h"
#include "scratch_tree.h"

namespace schaltix::ctl {
namespace {

TEST(PortsText, IsOnePortALineWithItsNameFirst) {
  const std::vector<ListedPort> windows{
      {"COM3", "\\Device\\VCP0", ""}, {"COM12", "\\Device\\Odd7", ""}, {"COM20", "", ""}};
  EXPECT_EQ(portsText(windows, DeviceNaming::windows),
            "COM3 -> \\Device\\VCP0  (FTDI driver)\n"
            "COM12 -> \\Device\\Odd7\n"
            "COM20\n");
  const std::vector<ListedPort> posix{
      {"/dev/serial/by-id/usb-FTDI_A-if00-port0", "/dev/ttyUSB0", ""},
      {"/dev/ttyS0", "", "held by an MQTT bridge"},
      {"/dev/tty\x1b[2J", "", ""}};
  EXPECT_EQ(portsText(posix, DeviceNaming::posix),
            "/dev/serial/by-id/usb-FTDI_A-if00-port0 -> /dev/ttyUSB0\n"
            "/dev/ttyS0  (held by an MQTT bridge)\n"
            "/dev/tty\\x1b[2J\n");
}

struct DriverCase {
  const char* device;
  const char* driver;  // "" for none named
};

class Drivers : public ::testing::TestWithParam<DriverCase> {};

TEST_P(Drivers, AreNamedByTheirDevicesNames) {
  EXPECT_EQ(driverOfDevice(GetParam().device), GetParam().driver);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Drivers,
    ::testing::Values(DriverCase{"\\Device\\VCP0", "FTDI driver"},
                      DriverCase{"\\Device\\Silabser12", "Silicon Labs CP210x driver"},
                      DriverCase{"\\Device\\ProlificSerial3", "Prolific driver"},
                      DriverCase{"\\Device\\USBSER000", "USB serial driver usbser.sys"},
                      DriverCase{"\\Device\\Serial0", "serial port driver serial.sys"},
                      DriverCase{"\\Device\\Serial", ""}, DriverCase{"\\Device\\SerialX1", ""},
                      DriverCase{"\\Device\\VCPx", ""}, DriverCase{"VCP0", ""},
                      DriverCase{"", ""}));

// The kernel's list ends each line in the socket's name: only the whole name of that device's
// bridge counts, not a prefix of another device's, a hold announcement or a path.
TEST(BridgeMark, IsTheBridgesListeningSocketForThatDevice) {
  const std::string sockets =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 31337 @schaltix-bridge-188:10\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 31338 @schaltix-hold-4:64-4711\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 31339 /run/schaltix-bridge-166:0\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 31340 @schaltix-bridge-188:0";
  EXPECT_TRUE(bridgeListensFor(sockets, makedev(188, 10)));
  EXPECT_TRUE(bridgeListensFor(sockets, makedev(188, 0)));
  EXPECT_FALSE(bridgeListensFor(sockets, makedev(188, 1)));
  EXPECT_FALSE(bridgeListensFor(sockets, makedev(4, 64)));
  EXPECT_FALSE(bridgeListensFor(sockets, makedev(166, 0)));
  EXPECT_FALSE(bridgeListensFor("", makedev(188, 0)));
}

// A pseudo-terminal's slave stands in for the serial device, as a link in /dev: the lister marks
// the device whose bridge socket the kernel's list holds, found by the device's number.
TEST(PosixPortLister, MarksTheDevicesABridgeHolds) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  struct stat device {};
  ASSERT_EQ(stat(slave.c_str(), &device), 0);
  testing::ScratchTree tree;
  tree.link("dev/ttyUSB0", slave);
  tree.link("dev/ttyUSB1", slave);
  tree.link("dev/serial/by-id/usb-FTDI_A-if00-port0", "../../ttyUSB0");
  tree.write("dev/ttyACM0", "");  // no device: nobody holds it
  tree.write("proc/net/unix",
             "Num       RefCount Protocol Flags    Type St Inode Path\n"
             "0000000000000000: 00000002 00000000 00010000 0001 01 31337 @" +
                 local::socketName(device.st_rdev) + "\n");
  SystemRoots roots;
  roots.dev = tree.path("dev");
  roots.proc = tree.path("proc");
  roots.sys = tree.path("sys");
  const std::vector<ListedPort> ports = PosixPortLister(roots).list();
  const std::string held = "held by an MQTT bridge, which takes schaltixctl's requests for it";
  const std::string dev = tree.path("dev");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].name, dev + "/serial/by-id/usb-FTDI_A-if00-port0");
  EXPECT_EQ(ports[0].target, dev + "/ttyUSB0");
  EXPECT_EQ(ports[0].about, held);
  EXPECT_EQ(ports[1].name, dev + "/ttyACM0");
  EXPECT_EQ(ports[1].about, "");
  EXPECT_EQ(ports[2].name, dev + "/ttyUSB1");
  EXPECT_EQ(ports[2].about, held);

  // The kernel's own list, with a socket listening as a bridge's does, and without it.
  roots.proc = "/proc";
  const int bridge = local::listenFor(device.st_rdev);
  ASSERT_GE(bridge, 0);
  EXPECT_EQ(PosixPortLister(roots).list().at(0).about, held);
  close(bridge);
  EXPECT_EQ(PosixPortLister(roots).list().at(0).about, "");
  close(master);
}

}  // namespace
}  // namespace schaltix::ctl
