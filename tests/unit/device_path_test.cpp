#include "serial/device_path.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "case_name.h"

namespace schaltix {
namespace {

struct PathCase {
  DeviceNaming naming;
  std::uint32_t port;
  const char* deviceName;
  int status;
  const char* path;
};

// Bytes above 0x7F escaped, so that test names stay ASCII.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << (c.naming == DeviceNaming::windows ? "windows " : "posix ") << c.port << " '";
  for (const char* p = c.deviceName; *p != 0; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      *os << *p;
    } else {
      *os << "\\x" << std::hex << int{byte} << std::dec;
    }
  }
  *os << "'";
}

constexpr DeviceNaming W = DeviceNaming::windows;
constexpr DeviceNaming P = DeviceNaming::posix;

class DevicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTest, GivesThePathOrRejectsTheName) {
  const PathCase& c = GetParam();
  PortSettings settings;
  settings.port = c.port;
  settings.deviceName = c.deviceName;
  const DevicePath path = devicePath(settings, c.naming);
  EXPECT_EQ(path.status, c.status);
  EXPECT_EQ(path.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    NumberedPorts, DevicePathTest,
    ::testing::Values(PathCase{W, 1, "COM1:", 0, "COM1"}, PathCase{W, 2, "COM2:", 0, "COM2"},
                      PathCase{W, 9, "COM9:", 0, "COM9"},
                      PathCase{W, 10, "COM10:", 0, "\\\\.\\COM10"},
                      PathCase{W, 12, "COM12:", 0, "\\\\.\\COM12"},
                      PathCase{W, 4294967295u, "COM4294967295:", 0, "\\\\.\\COM4294967295"}),
    CaseName());

// Port number 0: the device the user named, never COM1.
INSTANTIATE_TEST_SUITE_P(
    NamedDevices, DevicePathTest,
    ::testing::Values(PathCase{W, 0, "Port5", 0, "\\\\.\\Port5"},
                      PathCase{W, 0, "COM", 0, "\\\\.\\COM"},
                      PathCase{W, 0, "Com0", 0, "\\\\.\\Com0"},
                      PathCase{W, 0, "vcom_A-1.x", 0, "\\\\.\\vcom_A-1.x"},
                      PathCase{W, 0, "", 1, ""}, PathCase{W, 0, ".", 1, ""},
                      PathCase{W, 0, "..", 1, ""}, PathCase{W, 0, "dir\\file", 1, ""},
                      PathCase{W, 0, "dir/file", 1, ""}, PathCase{W, 0, "C:", 1, ""},
                      PathCase{W, 0, "my port", 1, ""}, PathCase{W, 0, "Port*", 1, ""},
                      PathCase{W, 0, "\xD6l", 1, ""}),
    CaseName());

// Linux numbers its built-in ports from 0; other devices are paths, or names in /dev.
INSTANTIATE_TEST_SUITE_P(
    PosixPorts, DevicePathTest,
    ::testing::Values(
        PathCase{P, 1, "COM1:", 0, "/dev/ttyS0"}, PathCase{P, 1, "SER:", 0, "/dev/ttyS0"},
        PathCase{P, 2, "COM2:", 0, "/dev/ttyS1"}, PathCase{P, 10, "COM10:", 0, "/dev/ttyS9"},
        PathCase{P, 4294967295u, "COM4294967295:", 0, "/dev/ttyS4294967294"},
        PathCase{P, 0, "/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
        PathCase{P, 0, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 0,
                 "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        PathCase{P, 0, "ttyUSB0", 0, "/dev/ttyUSB0"}, PathCase{P, 0, "Com0", 0, "/dev/Com0"},
        PathCase{P, 0, "", 1, ""}, PathCase{P, 0, "..", 1, ""}, PathCase{P, 0, "dev/ttyS0", 1, ""},
        PathCase{P, 0, "../ttyS0", 1, ""}, PathCase{P, 0, "my port", 1, ""}),
    CaseName());

// The longest name there is still fits behind the longer prefix, whole.
TEST(DevicePath, TheLongestNameFitsInFullBehindEitherPrefix) {
  PortSettings settings;
  settings.deviceName = std::string(kMaxDeviceName, 'x');
  ASSERT_EQ(settings.deviceName.size(), kMaxDeviceName);
  EXPECT_EQ(devicePath(settings, W).path, "\\\\.\\" + std::string(kMaxDeviceName, 'x'));
  EXPECT_EQ(devicePath(settings, P).path, "/dev/" + std::string(kMaxDeviceName, 'x'));
}

}  // namespace
}  // namespace schaltix
