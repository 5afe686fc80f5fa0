// Which devices may be opened as a serial port, and why a port was refused. Pure, so that the
// rules hold the same for every program over the POSIX binding and can be tested without the
// devices themselves.
#pragma once

#include "platform/port.h"

namespace schaltix {

// What is known of a path before anything is opened: its stat, and sysfs's word on its class.
struct DeviceFacts {
  bool characterDevice = false;
  unsigned major = 0;
  unsigned minor = 0;
  enum class TtyClass { yes, no, unknown };  // unknown: no sysfs to ask, as in a bare chroot
  TtyClass ttyClass = TtyClass::unknown;
  bool userTerminal = false;  // the terminal of one of the program's standard descriptors
};

// Only a serial terminal: a device of the kernel's tty class, or a pseudo-terminal slave. Never
// a file, FIFO, directory or other device (opening one can act by itself, as a watchdog starts
// its timer), nor a terminal that belongs to the user: /dev/tty, the consoles, /dev/ptmx
// (which would make a new pseudo-terminal), the terminal of a standard descriptor. Without
// sysfs only the drivers of fixed number that are always serial lines count.
bool isSerialTerminal(const DeviceFacts& facts);

// What an errno from stat or open says of the port: notFound, accessDenied, busy, badName, or
// ioFailed for any other.
PortStatus openStatusOf(int error);

}  // namespace schaltix
