/*
 * Checks two decisions taken when a port is opened: isSerialTerminal judges a device from facts
 * about it, and openStatusOf turns an errno into a PortStatus. Each has its own table and
 * parameterised test. The facts are put together by hand with device and onStandardDescriptor, so
 * the tests open no device and the result does not depend on the machine's hardware.
 */
#include "platform/posix/port_rules.h"

#include <cerrno>
#include <ostream>

#include <gtest/gtest.h>

namespace schaltix {
namespace {

using TtyClass = DeviceFacts::TtyClass;

struct DeviceCase {
  // Also becomes the end of the test's name through the lambda below, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  DeviceFacts facts;
  bool serial;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeviceCase; without it a failure would print the struct's raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

// Fills in a character device and leaves userTerminal at its default, which onStandardDescriptor
// then changes where a row needs it.
DeviceFacts device(unsigned major, unsigned minor, TtyClass ttyClass) {
  DeviceFacts facts;
  facts.characterDevice = true;
  facts.major = major;
  facts.minor = minor;
  facts.ttyClass = ttyClass;
  return facts;
}

// Works on its own copy, so it can wrap a device(...) call right inside the table.
DeviceFacts onStandardDescriptor(DeviceFacts facts) {
  facts.userTerminal = true;
  return facts;
}

class SerialTerminal : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(SerialTerminal, OnlyALineOfTheTtyClassOrAPseudoTerminalSlaveIsOne) {
  EXPECT_EQ(isSerialTerminal(GetParam().facts), GetParam().serial);
}

// The rows sit on the edges of the rule. Under major 4, minor 63 is still a virtual console and 64
// is the first serial line. Majors 136 to 143 are pseudo-terminal slaves and pass whatever the
// class says. With the class unknown, the number alone decides: 188 passes, 242 does not. A
// standard descriptor overrides all of that.
INSTANTIATE_TEST_SUITE_P(
    Devices, SerialTerminal,
    ::testing::Values(DeviceCase{"ttyS0", device(4, 64, TtyClass::yes), true},
                      DeviceCase{"ttyUSB0", device(188, 0, TtyClass::yes), true},
                      DeviceCase{"ttyACM0", device(166, 0, TtyClass::yes), true},
                      DeviceCase{"DynamicMajorOfTheTtyClass", device(242, 3, TtyClass::yes), true},
                      DeviceCase{"PseudoTerminalSlave", device(136, 7, TtyClass::no), true},
                      DeviceCase{"PseudoTerminalSlaveHighRange",
                                 device(143, 255, TtyClass::unknown), true},
                      DeviceCase{"DevTty", device(5, 0, TtyClass::yes), false},
                      DeviceCase{"DevConsole", device(5, 1, TtyClass::yes), false},
                      DeviceCase{"DevPtmx", device(5, 2, TtyClass::yes), false},
                      DeviceCase{"Tty0", device(4, 0, TtyClass::yes), false},
                      DeviceCase{"VirtualConsoleTty63", device(4, 63, TtyClass::yes), false},
                      DeviceCase{"LegacyPtyMaster", device(2, 0, TtyClass::yes), false},
                      DeviceCase{"DevNull", device(1, 3, TtyClass::no), false},
                      DeviceCase{"Watchdog", device(10, 130, TtyClass::no), false},
                      DeviceCase{"DynamicMajorOfAnotherClass", device(242, 3, TtyClass::no), false},
                      DeviceCase{"NoSysfsUsbSerial", device(188, 0, TtyClass::unknown), true},
                      DeviceCase{"NoSysfsBuiltInSerial", device(4, 64, TtyClass::unknown), true},
                      DeviceCase{"NoSysfsUnknownMajor", device(242, 3, TtyClass::unknown), false},
                      DeviceCase{"NoSysfsWatchdog", device(10, 130, TtyClass::unknown), false},
                      DeviceCase{"SlaveOnAStandardDescriptor",
                                 onStandardDescriptor(device(136, 2, TtyClass::no)), false},
                      DeviceCase{"SerialLineOnAStandardDescriptor",
                                 onStandardDescriptor(device(4, 64, TtyClass::yes)), false},
                      DeviceCase{"NotACharacterDevice", DeviceFacts{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  int error;
  PortStatus status;
};

class Refusal : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Refusal, NamesTheCauseAUserCanActOn) {
  EXPECT_EQ(openStatusOf(GetParam().error), GetParam().status) << "errno " << GetParam().error;
}

// EMFILE stands for the errors that say nothing about the port itself: the process has run out of
// descriptors, and the status is the general ioFailed.
INSTANTIATE_TEST_SUITE_P(Errors, Refusal,
                         ::testing::Values(ErrorCase{ENOENT, PortStatus::notFound},
                                           ErrorCase{ENXIO, PortStatus::notFound},
                                           ErrorCase{ENODEV, PortStatus::notFound},
                                           ErrorCase{EIO, PortStatus::notFound},
                                           ErrorCase{ENOTDIR, PortStatus::notFound},
                                           ErrorCase{EACCES, PortStatus::accessDenied},
                                           ErrorCase{EPERM, PortStatus::accessDenied},
                                           ErrorCase{EBUSY, PortStatus::busy},
                                           ErrorCase{ENAMETOOLONG, PortStatus::badName},
                                           ErrorCase{ELOOP, PortStatus::badName},
                                           ErrorCase{EMFILE, PortStatus::ioFailed}));

}  // namespace
}  // namespace schaltix
