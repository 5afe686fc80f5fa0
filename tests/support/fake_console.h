// A ConsoleSystem for the tests: output kept as text, stop requests that come at a moment of
// virtual time, and a fixed time of day. Its calls go into the log the test gives it (the fake
// line's, so that their order against the port's calls shows): "hold", "wait 300 15" (the wait
// and what ended it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fake_port.h"
#include "platform/console_system.h"

namespace schaltix::testing {

class FakeConsole : public ConsoleSystem {
 public:
  FakeConsole(VirtualClock& clock, std::vector<std::string>& log) : clock_(clock), log_(log) {}

  std::string output;       // everything written to standard output
  std::string errorOutput;  // and to standard error
  bool outputOk = true;     // false: every write to standard output fails, as on a full disk
  bool utf8Console = true;
  bool holdOk = true;
  bool held = false;
  // A stop request (a signal's number) that comes at its time; the first wait that reaches it
  // takes it.
  struct StopRequest {
    std::uint64_t atUs;
    int signal;
  };
  std::optional<StopRequest> stopRequest;
  TimeOfDay time{20, 41, 0};

  bool writeOutput(std::string_view text) override;
  bool writeError(std::string_view text) override;
  bool consoleIsUtf8() override { return utf8Console; }
  bool holdStopRequests() override;
  int waitForStop(std::uint32_t ms) override;
  TimeOfDay timeOfDay() override { return time; }

 private:
  VirtualClock& clock_;
  std::vector<std::string>& log_;
};

}  // namespace schaltix::testing
