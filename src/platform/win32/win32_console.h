// The console system of a Windows console program: the standard handles, the console's code
// page, and Ctrl+C, Ctrl+Break and the console closing as stop requests.
#pragma once

#include "platform/console_system.h"

namespace schaltix {

class Win32Console : public ConsoleSystem {
 public:
  // The console's calls, declared again by each binding: the list is console_system.h's.
  bool writeOutput(std::string_view text) override;
  bool writeError(std::string_view text) override;
  bool consoleIsUtf8() override;
  bool holdStopRequests() override;
  int waitForStop(std::uint32_t ms) override;
  TimeOfDay timeOfDay() override;
};

}  // namespace schaltix
