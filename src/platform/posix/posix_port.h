// The neutral port over POSIX terminals: opened through the same safe open as the program's
// Windows-shaped binding, set to the given line by termios, read with poll.
#pragma once

#include <utility>

#include "platform/port.h"
#include "platform/posix/port_turn.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

class PosixPortOpener final : public PortOpener {
 public:
  // The roots are where the facts about devices and their users are read, for tests to fake.
  // A bridge's opener takes the port's turn as a bridge, not letting a waiting bridge (itself)
  // go first.
  explicit PosixPortOpener(SystemRoots roots = {}, TurnTaker taker = TurnTaker::run)
      : roots_(std::move(roots)), taker_(taker) {}

  // `waitMs` is spent on the runs of ours ahead; a port another program holds is busy at once.
  OpenedPort open(std::string_view path, const LineSettings& settings,
                  std::uint32_t waitMs) override;

 private:
  SystemRoots roots_;
  TurnTaker taker_;
};

}  // namespace schaltix
