#include "platform/posix/safe_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/monotonic_time.h"
#include "platform/posix/port_rules.h"
#include "platform/posix/port_turn.h"

namespace schaltix {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() { return std::exchange(fd_, -1); }

void Descriptor::reset() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

HeldLine& HeldLine::operator=(HeldLine&& other) noexcept {
  if (this != &other) {
    letGo();
    port_ = std::move(other.port_);
    turn_ = std::move(other.turn_);
    announcement_ = std::move(other.announcement_);
    device_ = other.device_;
  }
  return *this;
}

// The new name first, so that a waiter never finds the holder saying nothing in between. With
// nothing to say there is no name at all: the flock names the holder as well.
void HeldLine::announce(std::string_view note) {
  if (port_.get() < 0) return;
  if (note.empty()) {
    announcement_.reset();
    return;
  }
  Descriptor announced(announceHold(device_, getpid(), note));
  if (announced.get() >= 0) announcement_ = std::move(announced);
}

bool HeldLine::retakeTurn() {
  if (turn_.get() >= 0 || port_.get() < 0) return true;
  struct stat named {};
  if (fstat(port_.get(), &named) != 0) return false;
  // The node's rights are those of the device this descriptor is on, looked at through it.
  TurnDevice device;
  device.device = named.st_rdev;
  device.node = {named.st_uid, named.st_gid, named.st_mode};
  const PortTurn turn = waitForTurn(device, 0, TurnTaker::bridge);
  // Another device user's turn, or still the stranger's: tried again later.
  if (turn.state != PortTurn::State::taken || turn.fd < 0) return false;
  turn_ = Descriptor(turn.fd);
  return true;
}

void HeldLine::letGo() {
  announcement_.reset();
  port_.reset();
  turn_.reset();
}

namespace {

PortError failure(PortStatus status, const char* call, int error = 0) {
  PortError failed;
  failed.status = status;
  failed.call = call;
  failed.systemError = error;
  return failed;
}

PortError notSerial(std::string reason, const char* call = "stat") {
  PortError failed = failure(PortStatus::notSerial, call);
  failed.reason = std::move(reason);
  return failed;
}

// The terminals the user sees the program's output on, or types into.
bool onStandardDescriptor(dev_t device) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device) return true;
  }
  return false;
}

DeviceFacts factsOf(const struct stat& status, const SystemRoots& roots) {
  DeviceFacts facts;
  facts.characterDevice = S_ISCHR(status.st_mode);
  if (!facts.characterDevice) return facts;
  facts.major = major(status.st_rdev);
  facts.minor = minor(status.st_rdev);
  facts.userTerminal = onStandardDescriptor(status.st_rdev);
  // sysfs is asked only for a device whose number alone does not make it a serial line: a
  // pseudo-terminal or a driver of fixed number is one whatever sysfs would say.
  if (!isSerialTerminal(facts)) facts.ttyClass = ttyClassOf(roots, status.st_rdev);
  return facts;
}

// What stands against the path before anything is opened: opening a line can raise its modem
// lines, and that is already writing to whatever is on the other side.
// `kernelName` is the device's sysfs name.
std::optional<PortError> refusalBeforeOpen(const struct stat& named, std::string_view kernelName,
                                           const SystemRoots& roots) {
  const DeviceFacts facts = factsOf(named, roots);
  if (!facts.characterDevice) return notSerial("not a device");
  if (facts.userTerminal)
    return notSerial("the terminal of this program's standard input, output or error");
  if (!isSerialTerminal(facts)) return notSerial("not a serial line");
  // Messages the kernel writes there would go into the card's line, and ours into its log.
  if (isKernelConsole(roots, kernelName)) return notSerial("the kernel's console");
  // A shell's /dev/pts/N: TIOCGSID answers only for our own terminal, so the processes say.
  if (const pid_t session = sessionOfTerminal(roots, named.st_rdev))
    return notSerial("the controlling terminal of session " + std::to_string(session));
  return std::nullopt;
}

// The device's name in its UUCP lock file: the kernel's name for it ("ttyUSB0" also for a
// by-id path, `kernelName`), else the path below /dev with its slashes as underscores ("pts_3").
std::string lockName(std::string_view path, std::string_view kernelName) {
  if (!kernelName.empty()) return std::string(kernelName);
  const std::string_view dev = "/dev/";
  if (path.substr(0, dev.size()) != dev) return {};
  std::string name(path.substr(dev.size()));
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// Who holds the port, as far as anyone tells: a run of ours in its announcement, then the
// kernel's list of flocks, a UUCP lock file, and last any process with the device open.
void findHolder(PortError& error, std::string_view path, const struct stat& named, int ownFd,
                const SystemRoots& roots) {
  const pid_t self = getpid();
  const HoldAnnouncement ours = heldBy(turnDevice(named, roots));
  pid_t holder = ours.holder != self ? ours.holder : 0;
  if (holder != 0) {
    error.holder = processText(roots, holder);
    error.note = ours.note;
    return;
  }
  holder = flockHolder(roots, named.st_dev, named.st_ino, self);
  if (holder == 0)
    holder = lockFileHolder(roots, lockName(path, sysfsName(roots, named.st_rdev)), self);
  if (holder == 0) holder = openersOf(roots, named.st_rdev, self, ownFd).other;
  if (holder != 0) error.holder = processText(roots, holder);
}

PortError openFailure(int openError, std::string_view path, const struct stat* named,
                      const LineRequest& request, const SystemRoots& roots, const char* call) {
  PortError failed = failure(openStatusOf(openError), call, openError);
  if (!request.explain) return failed;
  switch (failed.status) {
    case PortStatus::notFound:
      failed.present = serialDevicesPresent(roots);
      break;
    case PortStatus::accessDenied:
      if (named != nullptr) {
        failed.group = groupName(roots, named->st_gid);
        failed.owner = userName(roots, named->st_uid);
        if (failed.owner.empty()) failed.owner = "user " + std::to_string(named->st_uid);
        failed.mode = named->st_mode & 07777;
      }
      break;
    case PortStatus::busy:
      if (named != nullptr) findHolder(failed, path, *named, -1, roots);
      break;
    default:
      break;
  }
  return failed;
}

// What an ioctl's failure says of the question: the terminal does not know it.
bool unknownRequest(int error) { return error == ENOTTY || error == EINVAL || error == ENOSYS; }

// The descriptor is the device looked at before the open (a path can change in between), and
// is not the program's own controlling terminal, which only an open can tell.
std::optional<PortError> takeTerminal(int fd, std::string_view path, const struct stat& named,
                                      std::string_view kernelName, const LineRequest& request,
                                      const SystemRoots& roots) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != named.st_rdev ||
      !isatty(fd))
    return notSerial("not the device that was looked at", "fstat");
#ifdef TIOCGSID
  pid_t session = 0;
  if (ioctl(fd, TIOCGSID, &session) == 0)
    return notSerial("this program's controlling terminal", "TIOCGSID");
#endif
  auto busy = [&](const char* call, int error) {
    PortError failed = failure(PortStatus::busy, call, error);
    if (request.explain) findHolder(failed, path, named, fd, roots);
    return failed;
  };
#ifdef TIOCGEXCL
  // A kernel before 3.8, or an emulator, may not know the question; then the flock below and
  // the open's EBUSY for all but root are what stands between us and another program's line.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
    if (!unknownRequest(errno)) return busy("TIOCGEXCL", errno);
  } else if (exclusive != 0) {
    const DeviceOpeners openers = openersOf(roots, named.st_rdev, getpid(), fd);
    if (!openers.known || openers.other != 0) {
      PortError failed = failure(PortStatus::busy, "TIOCGEXCL");
      if (openers.other != 0)
        failed.holder = processText(roots, openers.other);
      else if (request.explain)
        findHolder(failed, path, named, fd, roots);
      return failed;
    }
    if (ioctl(fd, TIOCNXCL) != 0) return busy("TIOCNXCL", errno);
  }
#endif
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return busy("flock", errno);
  // minicom and its kin hold a port with a lock file alone.
  if (const pid_t locked = lockFileHolder(roots, lockName(path, kernelName), getpid())) {
    PortError failed = failure(PortStatus::busy, "LCK..");
    failed.holder = processText(roots, locked);
    return failed;
  }
  if (fcntl(fd, F_SETFL, 0) != 0) return failure(PortStatus::ioFailed, "fcntl", errno);
  return std::nullopt;
}

// One try: the turn, then the device.
struct Attempt {
  PortError error;
  Descriptor port;
  Descriptor turn;
  bool namelessTurn = false;  // the turn's name is a stranger's, and was passed over
  std::uint32_t turnWaitedMs = 0;
};

Attempt attemptOpen(const std::string& path, const struct stat& named,
                    const std::string& kernelName, const TurnDevice& turnOf,
                    const LineRequest& request, std::uint32_t waitMs, const SystemRoots& roots) {
  Attempt opened;
  PortTurn turn;
  if (request.takeTurn) turn = waitForTurn(turnOf, waitMs, request.taker);
  opened.namelessTurn = request.takeTurn && turn.state == PortTurn::State::taken && turn.fd < 0;
  opened.turnWaitedMs = turn.waitedMs;
  if (turn.state == PortTurn::State::timedOut) {
    opened.error = failure(PortStatus::busy, "turn");
    if (request.explain) findHolder(opened.error, path, named, -1, roots);
    return opened;
  }
  opened.turn = Descriptor(turn.fd);
  Descriptor port(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (port.get() < 0) {
    opened.error = openFailure(errno, path, &named, request, roots, "open");
    return opened;
  }
  // Only where a closed standard descriptor could not be put on /dev/null: a port there would
  // take the program's messages.
  if (port.get() <= STDERR_FILENO) {
    const int moved = fcntl(port.get(), F_DUPFD_CLOEXEC, 3);
    const int error = errno;  // before the close of the old descriptor can change it
    port = Descriptor(moved);
    if (moved < 0) {
      opened.error = failure(PortStatus::ioFailed, "fcntl", error);
      return opened;
    }
  }
  if (auto refusal = takeTerminal(port.get(), path, named, kernelName, request, roots)) {
    opened.error = std::move(*refusal);
    return opened;
  }
  opened.port = std::move(port);
  return opened;
}

}  // namespace

OpenedLine openSerialLine(const LineRequest& request, const SystemRoots& roots) {
  OpenedLine opened;
  const std::string path(request.path);
  if (path.empty() || path.find('\0') != std::string::npos) {
    opened.error = failure(PortStatus::badName, "");
    return opened;
  }
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) {
    opened.error = openFailure(errno, path, nullptr, request, roots, "stat");
    return opened;
  }
  const std::string kernelName = sysfsName(roots, named.st_rdev);
  if (auto refusal = refusalBeforeOpen(named, kernelName, roots)) {
    opened.error = std::move(*refusal);
    return opened;
  }
  // A turn whose name a stranger holds is passed over; then the device's flock alone keeps
  // the runs apart, and a run that waits tries it again until its wait is over.
  const TurnDevice turnOf = turnDevice(named, roots);
  const std::int64_t start = monotonicMs();
  for (;;) {
    const auto waited = static_cast<std::uint32_t>(monotonicMs() - start);
    Attempt tried = attemptOpen(path, named, kernelName, turnOf, request,
                                request.waitMs > waited ? request.waitMs - waited : 0, roots);
    opened.turnWaitedMs = waited + tried.turnWaitedMs;
    opened.error = std::move(tried.error);
    if (!failed(opened.error)) {
      opened.line.port_ = std::move(tried.port);
      opened.line.turn_ = std::move(tried.turn);
      opened.line.device_ = named.st_rdev;
      return opened;
    }
    if (!tried.namelessTurn || opened.error.status != PortStatus::busy ||
        monotonicMs() - start >= request.waitMs)
      return opened;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace schaltix
