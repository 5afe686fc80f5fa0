// The console system of a POSIX program: standard output and error, the locale, and stop
// requests as blocked signals taken with sigtimedwait.
#pragma once

#include <signal.h>

#include <optional>

#include "platform/console_system.h"

namespace schaltix {

// Every signal whose default action ends the process, but for those that a fault of the
// program raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) and those that
// nothing can catch, less the ones ignored now: a caller that ignores one (nohup, trap '' INT)
// keeps it ignored.
sigset_t endingSignalsNotIgnored();

// What the name of the locale of LC_CTYPE says of its character set: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty, as the C library takes them. True for a name
// that gives UTF-8 as its character set ("de_DE.UTF-8", "C.utf8"), false for another one
// ("de_DE.ISO-8859-1"), for C and POSIX and for none at all; nothing for a name that leaves the
// character set to the locale's data ("de_DE", a path), which only loading it can tell.
std::optional<bool> utf8ByLocaleName(const char* lcAll, const char* lcCtype, const char* lang);

class PosixConsole : public ConsoleSystem {
 public:
  // `stops` are the signals that holdStopRequests holds.
  explicit PosixConsole(const sigset_t& stops) : stops_(stops) {}

  // The console's calls, declared again by each binding: the list is console_system.h's.
  bool writeOutput(std::string_view text) override;
  bool writeError(std::string_view text) override;
  bool consoleIsUtf8() override;
  bool holdStopRequests() override;
  int waitForStop(std::uint32_t ms) override;
  TimeOfDay timeOfDay() override;

 private:
  sigset_t stops_;
};

}  // namespace schaltix
