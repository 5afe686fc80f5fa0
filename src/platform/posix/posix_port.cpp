#include "platform/posix/posix_port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/posix/monotonic_time.h"
#include "platform/posix/port_turn.h"
#include "platform/posix/safe_open.h"
#include "platform/posix/terminal_settings.h"

namespace schaltix {

namespace {

// How long a write waits for a line that takes nothing more: a hundred times a frame's time on
// the line at 19200 baud, and short beside what a broker lets a client stay silent.
constexpr int kStalledOutputMs = 200;

PortError failure(PortStatus status, const char* call, int error) {
  PortError failed;
  failed.status = status;
  failed.call = call;
  failed.systemError = error;
  return failed;
}

// What a terminal says once its device or the other side of a pseudo-terminal has gone.
bool goneError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

PortError systemFailure(const char* call, int error) {
  return failure(goneError(error) ? PortStatus::hungUp : PortStatus::ioFailed, call, error);
}

class PosixPort final : public Port {
 public:
  explicit PosixPort(HeldLine line) : line_(std::move(line)) {}

  PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    PortRead result;
    if (size == 0) return result;
    const int fd = line_.fd();
    const std::int64_t end = monotonicMs() + waitMs;
    for (;;) {
      const std::int64_t left = std::max<std::int64_t>(end - monotonicMs(), 0);
      pollfd watch{fd, POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left, INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        result.error = systemFailure("poll", errno);
        return result;
      }
      if (ready == 0) return result;  // the time ran out with nothing
      if ((watch.revents & POLLNVAL) != 0) {
        result.error = failure(PortStatus::ioFailed, "poll", EBADF);
        return result;
      }
      // Bytes that came before a hang-up are still read; the hang-up shows on the next read.
      const ssize_t got = ::read(fd, buffer, size);
      if (got > 0) {
        result.count = static_cast<std::size_t>(got);
        return result;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        if ((watch.revents & (POLLHUP | POLLERR)) == 0) continue;
        result.error = failure(PortStatus::hungUp, "poll", 0);
        return result;
      }
      // End of file: nothing more will come from a line whose other end has gone.
      result.error =
          got == 0 ? failure(PortStatus::hungUp, "read", 0) : systemFailure("read", errno);
      return result;
    }
  }

  PortError write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // The line is blocking, and a write blocks until the line takes all of it. A frame is a
      // few bytes, which a line that is writable at all takes at once: one that stays
      // unwritable this long has stopped (a device that holds its output, a far end that
      // reads nothing), and a loop that serves a broker must not wait for it.
      pollfd watch{line_.fd(), POLLOUT, 0};
      const int ready = poll(&watch, 1, kStalledOutputMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return systemFailure("poll", errno);
      if (ready == 0) return failure(PortStatus::ioFailed, "write", EAGAIN);
      const ssize_t done = ::write(line_.fd(), bytes.data(), bytes.size());
      if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (done < 0) return systemFailure("write", errno);
      if (done == 0) return failure(PortStatus::ioFailed, "write", 0);
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return {};
  }

  PortError purgeInput() override {
    if (tcflush(line_.fd(), TCIFLUSH) != 0) return systemFailure("tcflush", errno);
    return {};
  }

  PortWaitHandle waitHandle() const override { return line_.fd(); }
  PortWaitHandle waiterHandle() const override { return line_.turnFd(); }

  bool retakeTurn() override { return line_.retakeTurn(); }

  // The device's rights as they are now, from the node the port was opened through.
  bool takeKnocks() override {
    struct stat node {};
    if (line_.turnFd() < 0 || fstat(line_.fd(), &node) != 0) return false;
    return knockedByDeviceUser(line_.turnFd(), {node.st_uid, node.st_gid, node.st_mode});
  }

  void setHoldNote(std::string_view note) override { line_.announce(note); }

 private:
  HeldLine line_;
};

// Raw, no handshake, the receiver on, no waiting for a carrier; then RTS off and DTR on, as
// the card's line has them. A port without modem lines (a pseudo-terminal) refuses to switch
// them, which does not matter. The line is read back, as a driver may take a setting it
// cannot make without saying so.
PortError setLine(int fd, const LineSettings& settings) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return failure(PortStatus::setupFailed, "tcgetattr", errno);
  if (!toTerminalSettings(settings, line))
    return failure(PortStatus::setupFailed, "cfsetspeed", EINVAL);
  if (tcsetattr(fd, TCSANOW, &line) != 0)
    return failure(PortStatus::setupFailed, "tcsetattr", errno);
  termios taken{};
  constexpr tcflag_t kShape = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
  if (tcgetattr(fd, &taken) != 0 || cfgetospeed(&taken) != cfgetospeed(&line) ||
      (taken.c_cflag & kShape) != (line.c_cflag & kShape))
    return failure(PortStatus::setupFailed, "tcsetattr", 0);
  int rts = TIOCM_RTS, dtr = TIOCM_DTR;
  ioctl(fd, TIOCMBIC, &rts);
  ioctl(fd, TIOCMBIS, &dtr);
  return {};
}

}  // namespace

OpenedPort PosixPortOpener::open(std::string_view path, const LineSettings& settings,
                                 std::uint32_t waitMs) {
  LineRequest request;
  request.path = path;
  request.waitMs = waitMs;
  request.taker = taker_;
  OpenedLine opened = openSerialLine(request, roots_);
  OpenedPort result;
  if (failed(opened.error)) {
    result.error = std::move(opened.error);
    return result;
  }
  result.error = setLine(opened.line.fd(), settings);
  if (!failed(result.error)) result.port = std::make_unique<PosixPort>(std::move(opened.line));
  return result;
}

}  // namespace schaltix
