// What a console program asks of its system beyond its port: its two output streams, whether
// the console shows UTF-8, a wait that a stop request cuts short, and the time of day. Each
// system's binding is made in the program's main, which chooses the stop requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace schaltix {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class ConsoleSystem {
 public:
  virtual ~ConsoleSystem() = default;

  // The whole text to standard output or standard error; false when it did not all go (a full
  // disk, a closed pipe).
  virtual bool writeOutput(std::string_view text) = 0;
  virtual bool writeError(std::string_view text) = 0;
  // Whether the console shows UTF-8: its code page on Windows, the locale elsewhere.
  virtual bool consoleIsUtf8() = 0;

  // From now on the stop requests that main chose no longer end the process: they wait for
  // waitForStop. False when they could not be held.
  virtual bool holdStopRequests() = 0;
  // After holdStopRequests: waits `ms`, or less when a stop request comes (one that came
  // already ends it at once, and is taken). 0 after the full time, else the request as a signal
  // number (SIGINT, 2, for every console event on Windows).
  virtual int waitForStop(std::uint32_t ms) = 0;

  // The local time of day now.
  virtual TimeOfDay timeOfDay() = 0;
};

}  // namespace schaltix
