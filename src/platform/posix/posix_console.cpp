#include "platform/posix/posix_console.h"

#include <langinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/monotonic_time.h"

namespace schaltix {

namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

}  // namespace

sigset_t endingSignalsNotIgnored() {
  std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGALRM,
                           SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO};
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    struct sigaction now {};
    // Held, an ignored signal would be kept for sigtimedwait rather than dropped.
    if (sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == SIG_IGN)
      continue;
    sigaddset(&set, signal);
  }
  return set;
}

bool PosixConsole::writeOutput(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

bool PosixConsole::writeError(std::string_view text) { return writeAll(STDERR_FILENO, text); }

std::optional<bool> utf8ByLocaleName(const char* lcAll, const char* lcCtype, const char* lang) {
  std::string_view name;
  for (const char* value : {lcAll, lcCtype, lang})
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  if (name.empty() || name == "C" || name == "POSIX") return false;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The C library's own spelling rule for a character set: case and punctuation do not count.
  std::string codeset;
  for (const char c : name.substr(dot + 1, name.find('@', dot) - dot - 1))
    if (std::isalnum(static_cast<unsigned char>(c)))
      codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return codeset == "utf8";
}

// The name says it where it can: loading a locale's data (a file of a third of a megabyte,
// and the alias list before it) took a few tenths of a millisecond of each run.
bool PosixConsole::consoleIsUtf8() {
  if (const std::optional<bool> named =
          utf8ByLocaleName(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")))
    return *named;
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// Blocked, the signals wait for sigtimedwait.
bool PosixConsole::holdStopRequests() { return sigprocmask(SIG_BLOCK, &stops_, nullptr) == 0; }

int PosixConsole::waitForStop(std::uint32_t ms) {
  const std::int64_t end = monotonicMicroseconds() + std::int64_t{ms} * 1000;
  for (;;) {
    const std::int64_t left = end - monotonicMicroseconds();
    const timespec wait{static_cast<time_t>(left > 0 ? left / 1000000 : 0),
                        static_cast<long>(left > 0 ? left % 1000000 * 1000 : 0)};
    const int signal = sigtimedwait(&stops_, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno != EINTR) return 0;  // the time ran out
  }
}

TimeOfDay PosixConsole::timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace schaltix
