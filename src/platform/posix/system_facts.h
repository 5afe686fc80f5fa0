// What the kernel's own files tell about a terminal device and who uses it: its sysfs name and
// class, the kernel's console, the sessions whose controlling terminal it is, the processes
// that have it open or locked, the group that owns it and the serial devices there are. Each
// reader takes the roots it reads from, so that a test can hand it a tree of its own; none
// writes anything.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/port_rules.h"

namespace schaltix {

// Where the system's files are. The programs use the defaults.
struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string dev = "/dev";
  std::string locks = "/var/lock";  // the UUCP lock files, LCK..ttyUSB0
};

// A small file of the kernel's or the system's, whole; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path);

// The name sysfs gives the character device, "ttyS0"; empty when sysfs does not list it
// (a pseudo-terminal slave) or there is no sysfs.
std::string sysfsName(const SystemRoots& roots, dev_t device);
DeviceFacts::TtyClass ttyClassOf(const SystemRoots& roots, dev_t device);

// Whether the terminal of that sysfs name is one the kernel writes its messages to.
bool isKernelConsole(const SystemRoots& roots, std::string_view name);

// The session whose controlling terminal the device is, as the processes' stat says; 0 for
// none that this process may see.
pid_t sessionOfTerminal(const SystemRoots& roots, dev_t device);

// "pid 4711 (minicom)", or "pid 4711" when the process's name cannot be read.
std::string processText(const SystemRoots& roots, pid_t pid);

// A process other than `self` whose flock is on the file (its file system's device, its
// inode), from the kernel's list of locks; 0 for none.
pid_t flockHolder(const SystemRoots& roots, dev_t fileSystem, ino_t inode, pid_t self);

// The living process other than `self` that a UUCP lock file names for the device of that
// /dev name ("ttyUSB0"); 0 for none, for a stale file, or for one that cannot be read.
pid_t lockFileHolder(const SystemRoots& roots, std::string_view name, pid_t self);

// Who else has the device open: a process with a descriptor on it, but not the descriptor
// `ownFd` of `self`.
struct DeviceOpeners {
  bool known = false;  // every process's descriptors could be looked at
  pid_t other = 0;     // one process with another descriptor on the device, 0 for none
};
DeviceOpeners openersOf(const SystemRoots& roots, dev_t device, pid_t self, int ownFd);

// The name of the group `gid`, from the group file itself: a static program has no name
// service to ask. Empty when the file does not name it.
std::string groupName(const SystemRoots& roots, gid_t gid);
// The same of the user `uid`, from the password file.
std::string userName(const SystemRoots& roots, uid_t uid);

// The serial devices there are, for a user who named one that is not: the names in
// /dev/serial/by-id/ first, then /dev/ttyUSB* and /dev/ttyACM*, each as a full path and in
// order.
std::vector<std::string> serialDevicesPresent(const SystemRoots& roots);

// The serial devices there are, for a list of them: each name in /dev/serial/by-id/ with the
// device it points to, then every other serial device in /dev: those of the USB serial drivers
// by name, and any other terminal that sysfs shows with hardware behind it (a port of the
// built-in driver only where it found a UART). Each device once, in order; nothing is opened.
struct SerialDeviceEntry {
  std::string path;            // "/dev/serial/by-id/usb-...", "/dev/ttyS0"
  std::string target;          // where a by-id name points, "/dev/ttyUSB0"; empty for the others
  bool kernelConsole = false;  // the line the kernel writes its messages to
};
std::vector<SerialDeviceEntry> serialDevicesListed(const SystemRoots& roots);

}  // namespace schaltix
