// What `schaltixctl ports` prints: one port a line, its name first, so that a script can take
// the first word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/port.h"
#include "platform/port_list.h"

namespace schaltix::ctl {

// "COM3 -> \Device\VCP0  (FTDI driver)", "/dev/serial/by-id/usb-X -> /dev/ttyUSB0", "/dev/ttyS0"
std::string portsText(const std::vector<ListedPort>& ports, DeviceNaming naming);

// What is said when the system lists none.
std::string noPortsText(DeviceNaming naming);

// The driver whose device a Windows COM port names, in words ("FTDI driver" for
// "\Device\VCP0"); empty for one not known here.
std::string_view driverOfDevice(std::string_view device);

}  // namespace schaltix::ctl
