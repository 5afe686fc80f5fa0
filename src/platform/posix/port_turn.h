// Runs of this program, and of the other programs over the POSIX binding, take turns on a port
// instead of failing when they meet: two scripts that call at once both get their command out,
// one after the other, and their frames never interleave. The run whose turn it is says so,
// with what it is doing, to those that wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/system_facts.h"

namespace schaltix {

struct PortTurn {
  enum class State { taken, timedOut, unavailable };
  State state = State::unavailable;
  int fd = -1;  // held while taken; closing it ends the turn
  std::uint32_t waitedMs = 0;
};

// Waits up to `waitMs` for the turn on the device numbered `device`. The turn is a name in the
// abstract socket namespace, made from the device number so that every path to the device
// meets it: the kernel lets go of it when its holder ends, however that ends, and nothing is
// written to the file system. Where sockets are not to be had, there is no queue
// (`unavailable`), and the port's own locks still keep two runs apart.
//
// The turn listens, and each try of a waiter (waitMs > 0) knocks on it (a connection it drops at
// once), so that its holder sees someone wait: the turn's descriptor is readable until it ends.
// Nobody but a holder that lends its line needs to look.
PortTurn waitForTurn(dev_t device, std::uint32_t waitMs);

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
HoldAnnouncement heldBy(const SystemRoots& roots, dev_t device);

}  // namespace schaltix
