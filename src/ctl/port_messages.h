// What schaltixctl says about a port that failed: why it did not open, and how the line
// failed, in words and with what to do, from the cause the port gave.
#pragma once

#include <string>

#include "platform/port.h"

namespace schaltix::ctl {

// "cannot open the port: no such device; serial devices here: /dev/ttyUSB0"
std::string openFailureText(const PortError& error, DeviceNaming naming);

// "the line to the card failed: the device has gone (EIO)"
std::string lineFailureText(const PortError& error, DeviceNaming naming);

}  // namespace schaltix::ctl
