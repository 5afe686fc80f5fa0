// How every program over the POSIX binding gets a serial line: only a serial terminal that is
// nobody's terminal and that nobody else holds, after the runs of ours ahead of it, and held
// so that whatever way the holder ends, nothing it leaves behind keeps the next run off. The
// Windows-shaped binding of schaltix and the neutral port both open through here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/port.h"
#include "platform/posix/port_turn.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

// A descriptor closed by its owner's end.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_;
};

struct OpenedLine;
struct LineRequest;

// A serial line this process holds: the port's descriptor, with its flock, and the turn among
// our runs with the announcement of who holds it. Letting go closes the port before the turn,
// so that the next run in the queue finds the port free.
class HeldLine {
 public:
  HeldLine() = default;
  HeldLine(HeldLine&&) noexcept = default;
  HeldLine& operator=(HeldLine&& other) noexcept;
  ~HeldLine() { letGo(); }

  int fd() const { return port_.get(); }
  // The turn: readable while another run waits for it (waitForTurn).
  int turnFd() const { return turn_.get(); }
  dev_t device() const { return device_; }
  // What the runs that wait for this one are told it does; empty for nothing in particular.
  void announce(std::string_view note);
  // Without the turn (its name was a stranger's): one try to bind it now, as a bridge does.
  bool retakeTurn();
  void letGo();

 private:
  friend OpenedLine openSerialLine(const LineRequest& request, const SystemRoots& roots);
  Descriptor port_;
  Descriptor turn_;
  Descriptor announcement_;
  dev_t device_ = 0;
};

struct OpenedLine {
  PortError error;  // ok, or why the line was not opened
  HeldLine line;
  std::uint32_t turnWaitedMs = 0;  // spent waiting for the runs ahead
};

struct LineRequest {
  std::string_view path;
  std::uint32_t waitMs = 0;          // for the runs of ours ahead of this one
  bool takeTurn = true;              // false for a run that already holds its turn
  TurnTaker taker = TurnTaker::run;  // a bridge does not let a waiting bridge go first
  // Whether to find out what a message about a failure would say (the serial devices there
  // are, the group, the holder), which costs a look through the system's files.
  bool explain = true;
};

// Looks at the path first: a serial terminal (isSerialTerminal), not the kernel's console, nor
// the controlling terminal of any session. Then waits for the turn, opens without waiting for
// a carrier and without becoming our controlling terminal, takes the port with a flock of its
// own and makes it blocking.
//
// The port is held by the flock alone, which the kernel drops with its holder however that
// ends. An exclusive flag (TIOCEXCL) would keep out programs that take no lock, but on a
// terminal that outlives its holder, as a pseudo-terminal does while its other side is open, it
// stays set after a run killed with SIGKILL, and every later run would take it for another
// program's hold. So it is never set here, and a flag found set is another program's: the port
// is busy while any process other than this descriptor has the device open (root gets past
// the flag at open, so the open alone does not say so), and a flag that nobody who has the
// device open can have set is cleared, as its holder is gone. Where that cannot be seen (no
// /proc, or processes this one may not look into), the flag is taken for a hold.
OpenedLine openSerialLine(const LineRequest& request, const SystemRoots& roots);

}  // namespace schaltix
