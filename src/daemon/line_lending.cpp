#include "daemon/line_lending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "card/card_port.h"
#include "platform/posix/port_turn.h"

namespace schaltix::daemon {

namespace {

// A stranger holds the turn's name, so the run the line was lent to goes by the flock alone,
// and has not taken it yet.
bool borrowerAwaited(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return false;
  const TurnDevice device = turnDevice(named, SystemRoots{});
  return turnNameDoubtful(device) && !lineFlocked(device);
}

}  // namespace

void LineWait::keep(const std::string& path) {
  if (fd_ < 0) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return;
    fd_ = announceWaiting(named.st_rdev);
  }
  drainWaiting(fd_);
}

void LineWait::end() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineLending::ask(bridge::Bridge& bridge) {
  bridge.lendLine();
  state_ = State::asked;
}

void LineLending::lend(bridge::Bridge& bridge, std::unique_ptr<Port>& port, std::int64_t nowMs) {
  if (!port) {
    state_ = State::holding;
    bridge.lineReturned();
    return;
  }
  bridge.lendLine();
  port.reset();
  state_ = State::lent;
  lentAtMs_ = nowMs;
  overstayed_ = false;
  nextTryMs_ = nowMs + kFirstTakeBackMs;
}

LineLending::Back LineLending::takeBack(bridge::Bridge& bridge, std::unique_ptr<Port>& port,
                                        PortOpener& opener, const std::string& path,
                                        std::int64_t nowMs, std::string& why) {
  if (nowMs - lentAtMs_ < kBorrowerGraceMs && borrowerAwaited(path)) {
    nextTryMs_ = nowMs + kTakeBackEveryMs;
    return Back::stillLent;
  }
  OpenedPort opened = card::openCardPort(opener, path, DeviceNaming::posix, 0);
  if (opened.port) {
    port = std::move(opened.port);
    state_ = State::holding;
    wait_.end();
    // The action in hand when it was asked may have lost the line: it is a new one now.
    if (!bridge.lineUp()) bridge.portOpened();
    bridge.lineReturned();
    return Back::back;
  }
  if (opened.error.status == PortStatus::busy) {
    // The run it was lent to has the turn now: those that come after it let the bridge go
    // first. Said only now, as the run that knocked must still get its turn.
    wait_.keep(path);
    nextTryMs_ = nowMs + kTakeBackEveryMs;
    const std::int64_t limit = bridge.pulsesWaiting() ? kLoanWithPulseMs : kLoanMs;
    if (!overstayed_ && nowMs - lentAtMs_ > limit) {
      overstayed_ = true;
      why = opened.error.holder.empty() ? "a run that does not say who it is" : opened.error.holder;
      bridge.lineOverstayed(why, nowMs - lentAtMs_);
    }
    return Back::stillLent;
  }
  // The device went while it was lent: the bridge hears of it as of any line lost.
  state_ = State::holding;
  wait_.end();
  why = "the port did not come back from the run it was lent to";
  bridge.lineReturned();
  bridge.portLost(why);
  return Back::gone;
}

}  // namespace schaltix::daemon
