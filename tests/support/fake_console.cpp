/*
 * Keeps written text in strings and turns a wait into a jump of the shared virtual clock, so the
 * moment set for a stop request decides whether a wait ends early.
 */
#include "fake_console.h"

#include <algorithm>

namespace schaltix::testing {

bool FakeConsole::writeOutput(std::string_view text) {
  if (!outputOk) return false;
  output += text;
  return true;
}

bool FakeConsole::writeError(std::string_view text) {
  errorOutput += text;
  return true;
}

bool FakeConsole::holdStopRequests() {
  log_.push_back("hold");
  held = holdOk;
  return holdOk;
}

int FakeConsole::waitForStop(std::uint32_t ms) {
  const std::uint64_t end = clock_.nowUs + std::uint64_t{ms} * 1000;
  int signal = 0;
  // A request due exactly at the end still counts.
  if (stopRequest && stopRequest->atUs <= end) {
    clock_.nowUs = std::max(clock_.nowUs, stopRequest->atUs);
    signal = stopRequest->signal;
    stopRequest.reset();
  } else {
    clock_.nowUs = end;
  }
  log_.push_back("wait " + std::to_string(ms) + " " + std::to_string(signal));
  return signal;
}

}  // namespace schaltix::testing
