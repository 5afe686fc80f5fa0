// Stand-in for the card library's actions and the POSIX port, until they land: enough to run
// the daemon against the virtual card. It goes when the library is merged.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "card/card_actions.h"
#include "card/card_port.h"
#include "daemon/port_opener.h"

namespace schaltix {

namespace {

// Owns the descriptor and closes it when destroyed. It counts on the descriptor being
// non-blocking, as the opener below makes it.
class InterimPort : public Port {
 public:
  explicit InterimPort(int fd) : fd_(fd) {}
  ~InterimPort() override { close(fd_); }

  // Waits up to waitMs for the first bytes and returns what is there, which may be fewer than
  // asked for. A count of 0 without an error means silence, not a lost line.
  PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    PortRead r;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(waitMs));
    if (ready == 0) return r;
    if (ready < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      r.error.status = PortStatus::hungUp;
      r.error.call = "poll";
      return r;
    }
    const ssize_t n = ::read(fd_, buffer, size);
    // End of file is reported as a hang-up with system error 0; EAGAIN means that no bytes were
    // there after all and counts as silence.
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return r;
      r.error.status = PortStatus::hungUp;
      r.error.systemError = n < 0 ? errno : 0;
      r.error.call = "read";
      return r;
    }
    r.count = static_cast<std::size_t>(n);
    return r;
  }

  // Returns without an error only once the system has taken every byte. A short write drops the
  // part already taken, so nothing is sent twice; a full output buffer is waited on for up to 100
  // ms before the next attempt.
  PortError write(std::string_view bytes) override {
    PortError e;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) {
        e.status = errno == EIO ? PortStatus::hungUp : PortStatus::ioFailed;
        e.systemError = errno;
        e.call = "write";
        return e;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return e;
  }

  PortError purgeInput() override {
    // Drops only bytes received but not yet read; output still on its way stays.
    tcflush(fd_, TCIFLUSH);
    return {};
  }
  PortWaitHandle waitHandle() const override { return fd_; }
  void setHoldNote(std::string_view) override {}

 private:
  int fd_;
};

class InterimOpener : public PortOpener {
 public:
  OpenedPort open(std::string_view path, const LineSettings&, std::uint32_t) override {
    OpenedPort opened;
    const std::string p(path);
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, O_NONBLOCK keeps
    // the open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      opened.error.status = errno == ENOENT   ? PortStatus::notFound
                            : errno == EACCES ? PortStatus::accessDenied
                            : errno == EBUSY  ? PortStatus::busy
                                              : PortStatus::ioFailed;
      opened.error.systemError = errno;
      opened.error.call = "open";
      return opened;
    }
    termios t{};
    // TIOCEXCL makes a later ordinary open of the same device fail with EBUSY. That becomes
    // PortStatus::busy above, which LineLending::takeBack reads as still lent.
    if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &t) != 0) {
      opened.error.status = PortStatus::notSerial;
      opened.error.systemError = errno;
      close(fd);
      return opened;
    }
    // Raw mode passes every byte value unchanged, without echo or line-end translation, as binary
    // frames need. CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    cfmakeraw(&t);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    opened.port = std::make_unique<InterimPort>(fd);
    return opened;
  }
};

using Frame = std::array<std::uint8_t, 4>;

// The fourth byte is the XOR of the first three: 3, 1 and 5 give 7. The braces build the string
// from a list of characters, so zero bytes are kept and the length is always 4.
std::string frameBytes(std::uint8_t c, std::uint8_t a, std::uint8_t d) {
  return std::string{static_cast<char>(c), static_cast<char>(a), static_cast<char>(d),
                     static_cast<char>(c ^ a ^ d)};
}

// One frame, or why none came.
bool readFrame(Port& port, Frame& frame, std::uint32_t waitMs, PortError& error) {
  // The wait applies to each read, not to the whole frame. Silence returns false with `error`
  // untouched, even after part of a frame, so callers test `error` to tell silence from a failed
  // line.
  std::size_t got = 0;
  char buffer[4];
  while (got < 4) {
    const PortRead r = port.read(buffer + got, 4 - got, waitMs);
    if (failed(r.error)) {
      error = r.error;
      return false;
    }
    if (r.count == 0) return false;
    got += r.count;
  }
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(buffer[i]);
  return true;
}

card::ActionResult lineFailure(const PortError& error) {
  card::ActionResult r;
  r.outcome = card::Outcome::lineFailed;
  r.portError = error;
  r.detail = "the line failed";
  return r;
}

// One exchange without a retry. An addressed command ends at its first matching answer; a
// broadcast, address 0, collects answers until its own frame has come round the ring.
card::ActionResult once(Port& port, std::uint8_t command, std::uint8_t address, std::uint8_t data,
                        std::uint32_t waitMs) {
  card::ActionResult r;
  // Drops late bytes of an earlier exchange, which would otherwise be taken for this one's answer.
  port.purgeInput();
  if (PortError e = port.write(frameBytes(command, address, data)); failed(e))
    return lineFailure(e);
  Frame f{};
  PortError error;
  while (true) {
    if (!readFrame(port, f, waitMs, error)) {
      if (failed(error)) return lineFailure(error);
      r.detail = address == 0 ? "the broadcast did not come back round the ring" : "no answer";
      return r;
    }
    if ((f[0] ^ f[1] ^ f[2]) != f[3]) {
      r.detail = "a wrong check byte";
      return r;
    }
    // Must come before the answer check, which would refuse this frame because it carries the
    // command itself and not its complement.
    if (address == 0 && f[0] == command && f[1] == 0) break;  // the broadcast itself, back
    if (f[0] == 255) {
      r.detail = "the card rejected the frame";
      return r;
    }
    // An answer carries 255 minus the command: command 3 is answered by 252.
    if (f[0] != 255 - command || (address != 0 && f[1] != address)) {
      r.detail = "an answer that is not the one asked for";
      return r;
    }
    r.cards.push_back({f[1], f[2]});
    if (address != 0) break;
  }
  r.outcome = card::Outcome::confirmed;
  return r;
}

// Repeats only while the outcome is notConfirmed; a failed line is returned at once. `tries`
// counts the exchanges made, so success on the second gives 2.
card::ActionResult confirmedExchange(Port& port, std::uint8_t command, std::uint8_t address,
                                     std::uint8_t data, std::uint32_t waitMs, int tries) {
  card::ActionResult r;
  for (int i = 0; i < tries; ++i) {
    r = once(port, command, address, data, waitMs);
    r.tries = i + 1;
    if (r.outcome != card::Outcome::notConfirmed) return r;
  }
  return r;
}

}  // namespace

namespace card {

// Sends the setup frame and records each frame that arrives before it comes back as a card. It is
// confirmed only when at least one card was recorded.
ActionResult setUpRing(Port& port, std::uint32_t waitMs) {
  ActionResult r;
  for (int tryNumber = 0; tryNumber < kTries; ++tryNumber) {
    // Starts each try with an empty card list, so cards seen in a failed try are not counted
    // twice.
    r = ActionResult{};
    port.purgeInput();
    if (PortError e = port.write(frameBytes(kSetup, 1, 1)); failed(e)) return lineFailure(e);
    Frame f{};
    PortError error;
    while (readFrame(port, f, waitMs, error)) {
      if (f[0] == kSetup) {
        r.outcome = r.cards.empty() ? Outcome::notConfirmed : Outcome::confirmed;
        break;
      }
      r.cards.push_back({f[1], f[2]});
    }
    // The loop also ends on silence, which leads to another try; only a port error gives up here.
    if (failed(error)) return lineFailure(error);
    if (confirmed(r)) return r;
    r.detail = "the setup frame did not come back";
  }
  return r;
}

ActionResult readRelays(Port& port, std::uint8_t card, std::uint32_t waitMs) {
  return confirmedExchange(port, kGetPort, card, 0, waitMs, kTries);
}
ActionResult setRelays(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  return confirmedExchange(port, kSetPort, card, relays, waitMs, kTries);
}
ActionResult switchOn(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  return confirmedExchange(port, kSetSingle, card, relays, waitMs, kTries);
}
ActionResult switchOff(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  return confirmedExchange(port, kDeleteSingle, card, relays, waitMs, kTries);
}
// One try only: if the card toggled but its answer was lost, a second frame would toggle the
// relays back.
ActionResult toggleOnce(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  return confirmedExchange(port, kToggle, card, relays, waitMs, 1);
}
ActionResult pulseOn(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  ActionResult r = switchOn(port, card, relays, waitMs);
  // An unconfirmed switch-on may still have taken effect with only its answer lost, so the relays
  // are switched off again. The caller gets the result of the switch-on, not of this.
  if (r.outcome == Outcome::notConfirmed) switchOff(port, card, relays, waitMs);
  return r;
}
ActionResult pulseOff(Port& port, std::uint8_t card, std::uint8_t relays, std::uint32_t waitMs) {
  return switchOff(port, card, relays, waitMs);
}

OpenedPort openCardPort(PortOpener& opener, std::string_view name, DeviceNaming,
                        std::uint32_t waitMs) {
  std::string path(name);
  // "ttyUSB0" becomes "/dev/ttyUSB0"; a name with a slash is used as it stands.
  if (path.find('/') == std::string::npos) path = "/dev/" + path;
  return opener.open(path, kCardLine, waitMs);
}

}  // namespace card

namespace daemon {

PortOpener& posixPortOpener() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid while the daemon runs.
  static InterimOpener opener;
  return opener;
}

}  // namespace daemon

}  // namespace schaltix
