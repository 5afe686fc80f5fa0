#include "platform/posix_platform.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/port_turn.h"
#include "platform/posix_texts.h"
#include "platform/read_timeouts.h"
#include "platform/terminal_settings.h"
#include "text/console_text.h"

namespace schaltix {

using namespace win;

namespace {

// A handle is the file descriptor itself, so the invalid handle is the descriptor -1.
int descriptor(Handle handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
Handle handleOf(int fd) { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(fd)); }

std::int64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

constexpr std::uint32_t kTurnWaitMs = 5000;

// A descriptor closed by its owner's end.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The port the program holds, for a signal that ends the run before the port is closed. The
// program holds one port at a time.
volatile sig_atomic_t heldPort = -1;

// A run cut short by a signal must not leave the tty exclusive for whoever else has it open,
// as the hold would outlive the program there. The signal then takes its usual course. The
// locks and the turn go with the process by themselves.
void releaseAndEnd(int signal) {
  if (heldPort >= 0) ioctl(heldPort, TIOCNXCL);
  raise(signal);  // delivered on return, the handler having been reset on entry
}

// Every signal whose default action ends the process. Signals the caller ignores, as nohup does
// SIGHUP, stay ignored, and a handler someone else put in place (a sanitizer's) stays too.
void releaseOnEndingSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                           SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                           SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
  for (const int signal : signals) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL ||
        (action.sa_flags & SA_SIGINFO) != 0)
      continue;
    action = {};
    action.sa_handler = releaseAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

// sysfs knows the class of every device a driver registered; devpts's are not among them.
DeviceFacts::TtyClass ttyClassOf(dev_t device) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
  char target[256];
  const ssize_t length = readlink(link, target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
    const std::string_view subsystem(target, static_cast<std::size_t>(length));
    const std::string_view tty = "/tty";
    return subsystem.size() >= tty.size() && subsystem.substr(subsystem.size() - tty.size()) == tty
               ? DeviceFacts::TtyClass::yes
               : DeviceFacts::TtyClass::no;
  }
  struct stat directory {};
  return stat("/sys/dev/char", &directory) == 0 ? DeviceFacts::TtyClass::no
                                                : DeviceFacts::TtyClass::unknown;
}

// The terminals the user sees the program's output on, or types into.
bool onStandardDescriptor(dev_t device) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device) return true;
  }
  return false;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

DeviceFacts factsOf(const struct stat& status) {
  DeviceFacts facts;
  facts.characterDevice = S_ISCHR(status.st_mode);
  if (!facts.characterDevice) return facts;
  facts.major = major(status.st_rdev);
  facts.minor = minor(status.st_rdev);
  facts.ttyClass = ttyClassOf(status.st_rdev);
  facts.userTerminal = onStandardDescriptor(status.st_rdev);
  return facts;
}

// What a terminal says of a request it has no answer for.
bool unknownRequest(int error) { return error == ENOTTY || error == EINVAL || error == ENOSYS; }

// The descriptor is the device looked at before the open (a path can change in between), and
// is not the program's own controlling terminal, which only an open can tell. A port that some
// other program holds exclusively is left to it: root could open it all the same, and would
// write into that program's line and end its hold on closing. Another program's flock makes
// the open fail as well, as a COM port held elsewhere does on Windows. The descriptor was
// opened without waiting for a carrier and is then made blocking, so that a write returns once
// the driver has the bytes.
std::optional<PortRefusal> takeTerminal(int fd, dev_t device) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != device ||
      !isatty(fd))
    return PortRefusal::notSerial;
#ifdef TIOCGSID
  pid_t session = 0;
  if (ioctl(fd, TIOCGSID, &session) == 0) return PortRefusal::notSerial;
#endif
#ifdef TIOCGEXCL
  // A kernel before 3.8, or an emulator, may not know the question; then the flock below and
  // the open's EBUSY for all but root are what stands between us and another program's line.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 ? exclusive != 0 : !unknownRequest(errno))
    return PortRefusal::held;
#endif
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return PortRefusal::held;
  releaseOnEndingSignals();
  heldPort = fd;
  if (ioctl(fd, TIOCEXCL) == 0 && fcntl(fd, F_SETFL, 0) == 0) return std::nullopt;
  ioctl(fd, TIOCNXCL);
  heldPort = -1;
  return PortRefusal::other;
}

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

PosixPlatform::PosixPlatform(int argc, char** argv) : arguments_{argc, argv} {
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
      std::fputs(refusalLine(lastRefusal_).c_str(), stderr);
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
// existing device, held by this program alone. Nothing but a serial terminal is ever opened:
// the path is looked at first, and then the turn among this program's runs is waited for.
Handle PosixPlatform::createFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {
  struct stat named {};
  if (stat(path, &named) != 0) return refuse(refusalOf(errno));
  if (!isSerialTerminal(factsOf(named))) return refuse(PortRefusal::notSerial);
  // A second port in the same run does not wait for the run's own turn; the locks decide. The
  // wait is the run's to spend once, over the attempts of its open.
  const PortTurn turn =
      turn_ >= 0 ? PortTurn{} : waitForTurn(named.st_rdev, kTurnWaitMs - turnWaitedMs_);
  turnWaitedMs_ = std::min(kTurnWaitMs, turnWaitedMs_ + turn.waitedMs);
  if (turn.state == PortTurn::State::timedOut) return refuse(PortRefusal::held);
  Descriptor turnHeld(turn.fd);
  Descriptor port(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (port.get() < 0) return refuse(refusalOf(errno));
  // Only where a closed standard descriptor could not be put on /dev/null.
  if (port.get() <= STDERR_FILENO) port = Descriptor(fcntl(port.get(), F_DUPFD_CLOEXEC, 3));
  if (port.get() < 0) return refuse(PortRefusal::other);
  if (const auto refusal = takeTerminal(port.get(), named.st_rdev)) return refuse(*refusal);
  turn_ = turnHeld.release();
  lastRefusal_ = PortRefusal::setupFailed;  // should the open fail from here on
  return handleOf(port.release());
}

Handle PosixPlatform::refuse(PortRefusal refusal) {
  lastRefusal_ = refusal;
  return invalidHandle();
}

// The kernel's queues have fixed sizes, so there are no sizes to report or set.
bool PosixPlatform::getCommProperties(Handle, CommProp& properties) {
  properties = {};
  return true;
}
bool PosixPlatform::setupComm(Handle, std::uint32_t, std::uint32_t) { return true; }

// A terminal has no read timeouts of the Windows kind; readFile keeps to the ones set here.
bool PosixPlatform::getCommTimeouts(Handle, CommTimeouts& timeouts) {
  timeouts = timeouts_;
  return true;
}
bool PosixPlatform::setCommTimeouts(Handle, const CommTimeouts& timeouts) {
  timeouts_ = timeouts;
  return true;
}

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

bool PosixPlatform::readFile(Handle port, void* bytes, std::uint32_t count, std::uint32_t& read) {
  const int fd = descriptor(port);
  const std::int64_t start = monotonicMicroseconds();
  read = 0;
  for (;;) {
    const std::int64_t elapsedMs = (monotonicMicroseconds() - start) / 1000;
    const ReadWait wait = nextReadWait(timeouts_, count, read, elapsedMs);
    if (wait.done) return true;
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, wait.ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return true;  // the time ran out
    const ssize_t done = ::read(fd, static_cast<char*>(bytes) + read, count - read);
    if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Nothing more will come from a line whose other end has gone.
    if (done <= 0) return false;
    read += static_cast<std::uint32_t>(done);
  }
}

bool PosixPlatform::purgeComm(Handle port, std::uint32_t flags) {
  const bool input = (flags & PURGE_RXCLEAR) != 0, output = (flags & PURGE_TXCLEAR) != 0;
  if (!input && !output) return true;  // nothing to abort: every call here is synchronous
  return tcflush(descriptor(port), input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
}

// The exclusive hold ends with this program, even where the tty outlives the descriptor.
bool PosixPlatform::closeHandle(Handle handle) {
  const int fd = descriptor(handle);
  ioctl(fd, TIOCNXCL);
  if (heldPort == fd) heldPort = -1;
  const bool closed = close(fd) == 0;
  if (turn_ >= 0) close(std::exchange(turn_, -1));  // the next run's turn, once the port is free
  return closed;
}

// The binding keeps no Windows error codes: nothing on this system asks why an open failed.
std::uint32_t PosixPlatform::lastError() { return 0; }

bool PosixPlatform::writeOutput(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

bool PosixPlatform::writeError(std::string_view text) { return writeAll(STDERR_FILENO, text); }

bool PosixPlatform::consoleIsUtf8() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// Blocked, the signals wait for sigtimedwait; one the caller ignores (nohup) stays ignored.
bool PosixPlatform::holdStopRequests() {
  const sigset_t signals = stopSignals();
  return sigprocmask(SIG_BLOCK, &signals, nullptr) == 0;
}

int PosixPlatform::waitForStop(std::uint32_t ms) {
  const sigset_t signals = stopSignals();
  const std::int64_t end = monotonicMicroseconds() + std::int64_t{ms} * 1000;
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(end - monotonicMicroseconds(), 0);
    const timespec wait{static_cast<time_t>(left / 1000000),
                        static_cast<long>(left % 1000000 * 1000)};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno != EINTR) return 0;  // the time ran out
  }
}

// The port's own lock, taken in createFile, queues the runs here.
Handle PosixPlatform::createRunLock(const char*) { return nullptr; }
bool PosixPlatform::waitForRunLock(Handle, std::uint32_t) { return true; }
bool PosixPlatform::releaseRunLock(Handle) { return true; }

}  // namespace schaltix
