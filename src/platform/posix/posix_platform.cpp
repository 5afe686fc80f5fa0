#include "platform/posix/posix_platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix/monotonic_time.h"
#include "platform/posix/posix_texts.h"
#include "platform/posix/terminal_settings.h"
#include "text/console_text.h"

namespace schaltix {

using namespace win;

namespace {

// A handle is the file descriptor itself, so the invalid handle is the descriptor -1.
int descriptor(Handle handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
Handle handleOf(int fd) { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(fd)); }

constexpr std::uint32_t kTurnWaitMs = 5000;

// A port opened while one of them is closed would become that descriptor, and the program's
// messages would go into the line.
void keepStandardDescriptorsOpen() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != fd) close(null);  // only the lowest free descriptor will do
  }
}

}  // namespace

PosixPlatform::PosixPlatform(int argc, char** argv, SystemRoots roots)
    : arguments_{argc, argv}, roots_(std::move(roots)) {
  lastOpenError_.status = PortStatus::badName;
  keepStandardDescriptorsOpen();
}

int PosixPlatform::atExit(void (*step)()) { return std::atexit(step); }

void PosixPlatform::exitProcess(int status) { std::exit(status); }

// There is no window to show: the text goes where a terminal program's messages go. Only the
// program's own text is converted; the port argument is shown in the user's own bytes.
int PosixPlatform::messageBox(Handle, const char* text, const char*, unsigned,
                              std::size_t ownLength) {
  const std::string_view whole(text);
  const std::size_t own = std::min(ownLength, whole.size());
  std::string shown = terminalText(whole.substr(0, own)) + shownAsTyped(whole.substr(own));
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  std::fputs(shown.c_str(), stderr);
  return 1;  // IDOK
}

void PosixPlatform::explain(Explanation what, std::string_view port) {
  switch (what) {
    case Explanation::openFailure:
      std::fputs(refusalLine(lastOpenError_.status).c_str(), stderr);
      return;
    case Explanation::noAnswer:
      std::fputs(noAnswerLine(port).c_str(), stderr);
      return;
    case Explanation::notWritten:
      std::fputs(notWrittenLine(port, lastWriteError_).c_str(), stderr);
      return;
  }
}

void PosixPlatform::sleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The Windows program runs without a console, so no key ever cuts its waits short; reading the
// terminal here would also take what the user types ahead for the shell.
Handle PosixPlatform::stdHandle(std::uint32_t) { return invalidHandle(); }
bool PosixPlatform::peekConsoleInput(Handle, InputRecord&, std::uint32_t&) { return false; }
bool PosixPlatform::readConsoleInput(Handle, InputRecord&, std::uint32_t&) { return false; }
bool PosixPlatform::setConsoleCtrlHandler(CtrlHandler, bool) { return true; }

bool PosixPlatform::queryPerformanceFrequency(std::int64_t& frequency) {
  frequency = 1000000;
  return true;
}

bool PosixPlatform::queryPerformanceCounter(std::int64_t& counter) {
  counter = monotonicMicroseconds();
  return true;
}

std::uint32_t PosixPlatform::tickCount() {
  return static_cast<std::uint32_t>(monotonicMicroseconds() / 1000);
}

// The access, sharing and disposition are always those of a serial port: read and write, an
// existing device, held by this program alone (safe_open.h). Its messages name no device or
// holder, so the open finds none out.
Handle PosixPlatform::createFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {
  LineRequest request;
  request.path = path;
  // A second port in the same run does not wait for the run's own turn; the locks decide. The
  // wait is the run's to spend once, over the attempts of its open.
  request.takeTurn = lines_.empty();
  request.waitMs = kTurnWaitMs - turnWaitedMs_;
  request.explain = false;
  OpenedLine opened = openSerialLine(request, roots_);
  turnWaitedMs_ = std::min(kTurnWaitMs, turnWaitedMs_ + opened.turnWaitedMs);
  if (failed(opened.error)) {
    lastOpenError_ = std::move(opened.error);
    return invalidHandle();
  }
  lastOpenError_ = PortError{};
  lastOpenError_.status = PortStatus::setupFailed;  // should the open fail from here on
  const int fd = opened.line.fd();
  lines_.push_back(std::move(opened.line));
  return handleOf(fd);
}

// The kernel's queues have fixed sizes, so there are no sizes to report or set.
bool PosixPlatform::getCommProperties(Handle, CommProp& properties) {
  properties = {};
  return true;
}
bool PosixPlatform::setupComm(Handle, std::uint32_t, std::uint32_t) { return true; }

// A terminal has no timeouts of the Windows kind, and the program never reads the line: there
// are none to report or keep.
bool PosixPlatform::getCommTimeouts(Handle, CommTimeouts& timeouts) {
  timeouts = {};
  return true;
}
bool PosixPlatform::setCommTimeouts(Handle, const CommTimeouts&) { return true; }

bool PosixPlatform::getCommState(Handle port, Dcb&) {
  termios line{};
  return tcgetattr(descriptor(port), &line) == 0;
}

// A port without modem lines, such as a pseudo-terminal, refuses to switch them; as on
// Windows, that does not fail the setting of the line.
bool PosixPlatform::setCommState(Handle port, const Dcb& dcb) {
  const int fd = descriptor(port);
  termios line{};
  if (tcgetattr(fd, &line) != 0 || !toTerminalSettings(dcb, line) ||
      tcsetattr(fd, TCSANOW, &line) != 0)
    return false;
  const ModemControl control = modemControl(dcb);
  if (control.drop != 0) ioctl(fd, TIOCMBIC, &control.drop);
  if (control.raise != 0) ioctl(fd, TIOCMBIS, &control.raise);
  return true;
}

// The program raises DTR and nothing else.
bool PosixPlatform::escapeCommFunction(Handle port, std::uint32_t function) {
  int dtr = TIOCM_DTR;
  return function == SETDTR && ioctl(descriptor(port), TIOCMBIS, &dtr) == 0;
}

bool PosixPlatform::getCommModemStatus(Handle port, std::uint32_t& modemStatus) {
  int lines = 0;
  if (ioctl(descriptor(port), TIOCMGET, &lines) != 0) return false;
  modemStatus = modemStatusBits(lines);
  return true;
}

bool PosixPlatform::clearCommError(Handle port, std::uint32_t& errors, ComStat& status) {
  int waiting = 0;
  if (ioctl(descriptor(port), FIONREAD, &waiting) != 0) return false;
  errors = 0;
  status = {};
  status.cbInQue = static_cast<std::uint32_t>(waiting);
  return true;
}

bool PosixPlatform::writeFile(Handle port, const void* bytes, std::uint32_t count,
                              std::uint32_t& written) {
  const ssize_t done = write(descriptor(port), bytes, count);
  if (done < 0) {
    lastWriteError_ = errno;
    return false;
  }
  written = static_cast<std::uint32_t>(done);
  if (written < count) lastWriteError_ = 0;
  return true;
}

bool PosixPlatform::purgeComm(Handle port, std::uint32_t flags) {
  const bool input = (flags & PURGE_RXCLEAR) != 0, output = (flags & PURGE_TXCLEAR) != 0;
  if (!input && !output) return true;  // nothing to abort: every call here is synchronous
  return tcflush(descriptor(port), input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
}

// The port's lock goes with its descriptor, and then the next run's turn.
bool PosixPlatform::closeHandle(Handle handle) {
  const int fd = descriptor(handle);
  for (auto line = lines_.begin(); line != lines_.end(); ++line) {
    if (line->fd() != fd) continue;
    lines_.erase(line);
    return true;
  }
  return close(fd) == 0;
}

}  // namespace schaltix
