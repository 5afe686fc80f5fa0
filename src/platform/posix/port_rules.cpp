/*
 * Decides from facts gathered beforehand whether a device may be opened as a serial line, and
 * turns an errno into a port status. Neither function makes a system call or keeps state.
 */
#include "platform/posix/port_rules.h"

#include <cerrno>

namespace schaltix {

namespace {

// The kernel's fixed device numbers (Documentation/admin-guide/devices.txt).
constexpr unsigned kLegacyPtyMaster = 2;
constexpr unsigned kLegacyPtySlave = 3;
constexpr unsigned kTtyAndSerial = 4;  // minors 0 to 63 are the virtual consoles, then ttyS
constexpr unsigned kFirstSerialMinor = 64;
constexpr unsigned kAlternateTty = 5;  // /dev/tty, /dev/console, /dev/ptmx, ttyprintk
constexpr unsigned kFirstPtySlave = 136;
constexpr unsigned kLastPtySlave = 143;
constexpr unsigned kAcm = 166;
constexpr unsigned kUsbSerial = 188;
constexpr unsigned kLowDensitySerial = 204;

}  // namespace

bool isSerialTerminal(const DeviceFacts& facts) {
  if (!facts.characterDevice || facts.userTerminal) return false;
  const unsigned major = facts.major;
  // These refusals come before the class check because sysfs lists /dev/tty and the consoles as
  // tty devices too, and its yes would let them through.
  if (major == kAlternateTty || major == kLegacyPtyMaster) return false;
  // Major 4 is shared: minor 63 is still a console and refused, minor 64 is ttyS0 and goes on.
  if (major == kTtyAndSerial && facts.minor < kFirstSerialMinor) return false;
  // Pseudo-terminal slaves live in devpts, which sysfs does not list.
  if (major >= kFirstPtySlave && major <= kLastPtySlave) return true;
  switch (facts.ttyClass) {
    case DeviceFacts::TtyClass::yes:
      return true;
    case DeviceFacts::TtyClass::no:
      return false;
    case DeviceFacts::TtyClass::unknown:
      break;
  }
  // Reached only when sysfs gave no answer: major 188 passes, while a number not named here is
  // refused.
  return major == kTtyAndSerial || major == kLegacyPtySlave || major == kAcm ||
         major == kUsbSerial || major == kLowDensitySerial;
}

PortStatus openStatusOf(int error) {
  switch (error) {
    // A device node can outlive its hardware, so ENXIO and EIO count as not found too.
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case EIO:
      return PortStatus::notFound;
    case EACCES:
    case EPERM:
      return PortStatus::accessDenied;
    case EBUSY:
      return PortStatus::busy;
    case ENAMETOOLONG:
    case ELOOP:
      return PortStatus::badName;
    default:
      return PortStatus::ioFailed;
  }
}

}  // namespace schaltix
