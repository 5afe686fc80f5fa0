// schaltixctl's exit statuses, the same for every action.
#pragma once

namespace schaltix::ctl {

enum class ExitStatus {
  confirmed = 0,     // the card confirmed
  lineFailed = 1,    // the port would not open, the line failed, or the output did not go out
  usage = 2,         // a bad command line: nothing was sent
  notConfirmed = 3,  // no card answered, or its answer stayed wrong
  signalBase = 128,  // plus the signal that ended a pulse
};

constexpr int code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace schaltix::ctl
