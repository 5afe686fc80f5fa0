#include "daemon/line_lending.h"

#include <utility>

#include "card/card_port.h"

namespace schaltix::daemon {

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
  nextTryMs_ = nowMs + kFirstTakeBackMs;
}

LineLending::Back LineLending::takeBack(bridge::Bridge& bridge, std::unique_ptr<Port>& port,
                                        PortOpener& opener, const std::string& path,
                                        std::int64_t nowMs, std::string& why) {
  OpenedPort opened = card::openCardPort(opener, path, DeviceNaming::posix, 0);
  if (opened.port) {
    port = std::move(opened.port);
    state_ = State::holding;
    // The action in hand when it was asked may have lost the line: it is a new one now.
    if (!bridge.lineUp()) bridge.portOpened();
    bridge.lineReturned();
    return Back::back;
  }
  if (opened.error.status == PortStatus::busy) {
    nextTryMs_ = nowMs + kTakeBackEveryMs;
    return Back::stillLent;
  }
  // The device went while it was lent: the bridge hears of it as of any line lost.
  state_ = State::holding;
  why = "the port did not come back from the run it was lent to";
  bridge.lineReturned();
  bridge.portLost(why);
  return Back::gone;
}

}  // namespace schaltix::daemon
