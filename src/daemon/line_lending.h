// The port lent to a run that waits for it: a program that queues on the port's turn and does
// not know the bridge (the Linux schaltix, a script's schaltixctl that went to the line). The
// bridge sees the knock on its turn, lets the line go between two actions, and takes it back
// as soon as the run has let go, trying every few milliseconds. Only a knock by a process that
// may open the device counts, and while the bridge waits for its line it says so, so that the
// runs that come after the one it lent to let it go first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "platform/port.h"

namespace schaltix::daemon {

// The waiter tries for the turn every 10 ms: it has it before the first try to take it back.
constexpr std::int64_t kFirstTakeBackMs = 20;
constexpr std::int64_t kTakeBackEveryMs = 5;
// How long a loan may last: a run's time with room to spare, and less while a pulse's end
// waits for the line. Past it the borrower is named, once.
constexpr std::int64_t kLoanMs = 5000;
constexpr std::int64_t kLoanWithPulseMs = 2000;
// Until the run it was lent to has been seen holding the device, the line is not taken back
// for this long: where a stranger holds the turn's name, that run goes by the device's flock
// alone, and must not find the bridge back on the line before it got there.
constexpr std::int64_t kBorrowerGraceMs = 500;

// The bridge's say that it waits for its line ("schaltix-wait-MAJ:MIN"): up while it waits,
// down once it has the port, and gone with the process however it ends.
class LineWait {
 public:
  LineWait() = default;
  LineWait(const LineWait&) = delete;
  LineWait& operator=(const LineWait&) = delete;
  ~LineWait() { end(); }
  // Puts it up for the device at `path`, if it is not up yet; the connections runs made to
  // look at it are taken at each call.
  void keep(const std::string& path);
  void end();
  bool up() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class LineLending {
 public:
  // asked: a run knocked; the bridge starts nothing new, and the port goes once the action in
  // hand (one the bridge had picked already) is done.
  enum class State { holding, asked, lent };

  bool lent() const { return state_ == State::lent; }
  bool asked() const { return state_ == State::asked; }
  // To poll while the port is held: readable when someone knocks. -1 once asked or lent.
  int descriptor(const Port* port) const {
    return port != nullptr && state_ == State::holding ? static_cast<int>(port->waiterHandle())
                                                       : -1;
  }
  void ask(bridge::Bridge& bridge);
  std::optional<std::int64_t> nextTry() const {
    return lent() ? std::optional<std::int64_t>(nextTryMs_) : std::nullopt;
  }

  // After the action in hand: the port goes. Without a port (the action lost it), the bridge
  // is given its turn back at once.
  void lend(bridge::Bridge& bridge, std::unique_ptr<Port>& port, std::int64_t nowMs);

  enum class Back { stillLent, back, gone };
  // Once due: the port again (the bridge told, with what the run holders are told), or still
  // another's, or gone for good (then `why` says how, and the bridge has been told the line
  // is lost). A loan past its time is said once: `why` names the borrower.
  Back takeBack(bridge::Bridge& bridge, std::unique_ptr<Port>& port, PortOpener& opener,
                const std::string& path, std::int64_t nowMs, std::string& why);

 private:
  State state_ = State::holding;
  std::int64_t nextTryMs_ = 0;
  std::int64_t lentAtMs_ = 0;
  bool overstayed_ = false;
  LineWait wait_;
};

}  // namespace schaltix::daemon
