// Runs of this program, and of the other programs over the POSIX binding, take turns on a port
// instead of failing when they meet: two scripts that call at once both get their command out,
// one after the other, and their frames never interleave. The run whose turn it is says so,
// with what it is doing, to those that wait.
//
// Every name here is in the abstract socket namespace, which any user may bind: a name is
// believed only of a process that may open the device itself (device_rights), by the
// credentials the kernel gives of the socket's other end, or, where those cannot be had, by
// the device's flock, which only a process that opened the device can hold. A name held by
// anyone else is passed over as if it were not there, and the flock keeps two holders apart.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/device_rights.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

struct PortTurn {
  enum class State { taken, timedOut, unavailable };
  State state = State::unavailable;
  // Held while taken; closing it ends the turn. -1 with taken: the turn's name is held by a
  // process that may not open the device, and the port is tried without it.
  int fd = -1;
  std::uint32_t waitedMs = 0;
};

// Who takes the turn: a run lets a bridge that waits to take its line back go first.
enum class TurnTaker { run, bridge };

// The device as the turn's rules need it: its number, its node's rights, and where the facts
// of the system are read (the flock list).
struct TurnDevice {
  dev_t device = 0;
  DeviceNode node;
  dev_t fileSystem = 0;  // of the node, with its inode: what the flock list names
  ino_t inode = 0;
  SystemRoots roots;
};
TurnDevice turnDevice(const struct stat& named, const SystemRoots& roots);

// Waits up to `waitMs` for the turn on the device. The turn is a name made from the device
// number, so that every path to the device meets it: the kernel lets go of it when its holder
// ends, however that ends, and nothing is written to the file system. Where sockets are not
// to be had, there is no queue (`unavailable`), and the port's own locks still keep two runs
// apart.
//
// The turn listens, and each try of a waiter (waitMs > 0) knocks on it (a connection with one
// byte, dropped at once), so that a holder that lends its line sees someone wait. A try that
// only looks (waitMs 0: a bridge taking its port) connects without the byte.
PortTurn waitForTurn(const TurnDevice& device, std::uint32_t waitMs,
                     TurnTaker taker = TurnTaker::run);

// The holder's side: takes every connection that came to the turn, and says whether one of
// them was a knock by a process that may open the device. Anyone else's is not counted.
bool knockedByDeviceUser(int turnFd, const DeviceNode& node);

// A bridge that waits to take its line back says so under "schaltix-wait-MAJ:MIN": a run
// about to take the turn sees it and lets the bridge go first. Returns the listening socket,
// or -1 where it cannot be had (another process holds the name). drainWaiting takes the
// connections that runs made to look at it, so that its queue never fills.
int announceWaiting(dev_t device);
void drainWaiting(int fd);
// Whether any process holds the device's flock: only one that opened it can.
bool lineFlocked(const TurnDevice& device);
// Whether the turn's name is held by someone who is not, or cannot be seen to be, a process
// that may open the device.
bool turnNameDoubtful(const TurnDevice& device);

// Whether a process that may open the device says it waits for it.
bool bridgeWaits(const TurnDevice& device);

// The turn's holder tells who it is and what it does in the name of a second abstract socket,
// "schaltix-hold-136:4-4711-a pulse until 20:41:07", which every process can read in the
// kernel's list of sockets (/proc/net/unix) however its rights to the holder's process are
// limited. Like the turn, it goes with its holder. Returns the socket, or -1 where sockets are
// not to be had; a note too long for a socket's name is cut short.
int announceHold(dev_t device, pid_t holder, std::string_view note);

struct HoldAnnouncement {
  pid_t holder = 0;  // 0: no run of ours says it holds the device
  std::string note;
};
// The announcement of the process that holds the device's flock, the one that really holds
// it; one by any other process (anyone may bind such a name) is not believed.
HoldAnnouncement heldBy(const TurnDevice& device);

}  // namespace schaltix
