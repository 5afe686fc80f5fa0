#include "serial/device_path.h"

#include <ostream>

#include <gtest/gtest.h>

namespace schaltix {
namespace {

struct PathCase {
  std::uint32_t port;
  const char* deviceName;
  int status;
  const char* path;
};

// Bytes above 0x7F escaped, so that test names stay ASCII.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.port << " '";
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

class DevicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTest, GivesThePathOrRejectsTheName) {
  const PathCase& c = GetParam();
  PortSettings settings;
  settings.port = c.port;
  settings.deviceName = c.deviceName;
  const DevicePath path = devicePath(settings, DeviceNaming::windows);
  EXPECT_EQ(path.status, c.status);
  EXPECT_EQ(path.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    NumberedPorts, DevicePathTest,
    ::testing::Values(PathCase{1, "COM1:", 0, "COM1"}, PathCase{2, "COM2:", 0, "COM2"},
                      PathCase{9, "COM9:", 0, "COM9"}, PathCase{10, "COM10:", 0, "\\\\.\\COM10"},
                      PathCase{12, "COM12:", 0, "\\\\.\\COM12"},
                      PathCase{4294967295u, "COM4294967295:", 0, "\\\\.\\COM4294967295"}));

// Port number 0: the device the user named, never COM1.
INSTANTIATE_TEST_SUITE_P(
    NamedDevices, DevicePathTest,
    ::testing::Values(PathCase{0, "Port5", 0, "\\\\.\\Port5"}, PathCase{0, "COM", 0, "\\\\.\\COM"},
                      PathCase{0, "Com0", 0, "\\\\.\\Com0"},
                      PathCase{0, "vcom_A-1.x", 0, "\\\\.\\vcom_A-1.x"}, PathCase{0, "", 1, ""},
                      PathCase{0, ".", 1, ""}, PathCase{0, "..", 1, ""},
                      PathCase{0, "dir\\file", 1, ""}, PathCase{0, "dir/file", 1, ""},
                      PathCase{0, "C:", 1, ""}, PathCase{0, "my port", 1, ""},
                      PathCase{0, "Port*", 1, ""}, PathCase{0, "\xD6l", 1, ""}));

}  // namespace
}  // namespace schaltix
