// Runs of this program, and of the other programs over the POSIX binding, take turns on a port
// instead of failing when they meet: two scripts that call at once both get their command out,
// one after the other, and their frames never interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>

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
PortTurn waitForTurn(dev_t device, std::uint32_t waitMs);

}  // namespace schaltix
