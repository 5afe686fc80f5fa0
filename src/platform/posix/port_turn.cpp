#include "platform/posix/port_turn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>

#include "platform/posix/monotonic_time.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

namespace {

constexpr long kRetryNs = 10 * 1000 * 1000;
// A waiter looks at who holds the turn (and knocks) this often, not at every try: each look
// stays in the holder's queue until its turn ends.
constexpr std::int64_t kLookEveryMs = 100;
// A holder that cannot be looked at while the device is not held is looked at again this
// many times, this far apart, before its name is passed over.
constexpr int kDoubts = 5;
constexpr long kDoubtNs = 2 * 1000 * 1000;
// The byte a knock carries: a connection without it only looks at who holds the turn.
constexpr char kKnock = 'k';

// The leading zero byte puts the name in the abstract namespace.
socklen_t abstractAddress(sockaddr_un& address, std::string_view name) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  name.copy(address.sun_path + 1, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

std::string deviceText(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string holdPrefix(dev_t device) { return "schaltix-hold-" + deviceText(device) + "-"; }

// Who listens on a name, as the kernel says: unknown when nobody listens, or its queue is
// full. A waiter's look is also its knock.
enum class Listener { none, deviceUser, stranger, unknown };

Listener lookAt(const sockaddr_un& address, socklen_t size, const DeviceNode& node, bool knock) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Listener::unknown;
  Listener found = Listener::unknown;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
    if (knock) send(fd, &kKnock, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const std::optional<ProcessCredentials> peer = peerCredentials(fd);
    if (peer) found = mayOpen(*peer, node) ? Listener::deviceUser : Listener::stranger;
  } else if (errno == ECONNREFUSED) {
    found = Listener::none;
  }
  close(fd);
  return found;
}

// The kernel's list shows a name's bytes as they are, so a line end or a zero byte in the note
// would break its line: those and every byte outside printable ASCII go as %XX.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '%'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decoded(std::string_view text) {
  std::string note;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      note += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      note += text[i];
    }
  }
  return note;
}

void pause10ms() {
  const timespec pause{0, kRetryNs};
  nanosleep(&pause, nullptr);
}

}  // namespace

bool lineFlocked(const TurnDevice& device) {
  return flockHolder(device.roots, device.fileSystem, device.inode, getpid()) != 0;
}

bool turnNameDoubtful(const TurnDevice& device) {
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, "schaltix-port-" + deviceText(device.device));
  const Listener holder = lookAt(address, size, device.node, false);
  return holder == Listener::stranger || holder == Listener::unknown;
}

TurnDevice turnDevice(const struct stat& named, const SystemRoots& roots) {
  TurnDevice device;
  device.device = named.st_rdev;
  device.node = {named.st_uid, named.st_gid, named.st_mode};
  device.fileSystem = named.st_dev;
  device.inode = named.st_ino;
  device.roots = roots;
  return device;
}

PortTurn waitForTurn(const TurnDevice& device, std::uint32_t waitMs, TurnTaker taker) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, "schaltix-port-" + deviceText(device.device));
  const std::int64_t start = monotonicMs();
  std::int64_t lookedAt = start - kLookEveryMs;
  int doubts = 0;
  for (;;) {
    const auto waited = static_cast<std::uint32_t>(monotonicMs() - start);
    // A bridge that waits for its line goes first; the run waits on as for any holder.
    const bool yielding = taker == TurnTaker::run && bridgeWaits(device);
    if (!yielding && bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
      // Every look and knock stays in the queue until the turn ends: room for many.
      listen(fd, SOMAXCONN);
      return {PortTurn::State::taken, fd, waited};
    }
    if (!yielding && errno != EADDRINUSE) break;
    const std::int64_t now = monotonicMs();
    if (!yielding && (doubts > 0 || now - lookedAt >= kLookEveryMs)) {
      lookedAt = now;
      // Only a run that waits knocks: one that tries once (a bridge trying for its port, or
      // taking it back from the run it was lent to) must not make the holder let go.
      const Listener holder = lookAt(address, size, device.node, waitMs > 0);
      if (holder == Listener::stranger) {
        close(fd);
        return {PortTurn::State::taken, -1, waited};
      }
      // Nobody listens (a holder between its bind and its listen, or a name bound by someone
      // who never listens), or its queue is full: believed while the device's flock is held,
      // which only a process that opened it can hold, and passed over when it stays so.
      if (holder == Listener::deviceUser || lineFlocked(device)) {
        doubts = 0;
      } else if (++doubts >= kDoubts) {
        close(fd);
        return {PortTurn::State::taken, -1, waited};
      } else {
        const timespec moment{0, kDoubtNs};
        nanosleep(&moment, nullptr);
        continue;
      }
    }
    if (waited >= waitMs) {
      close(fd);
      return {PortTurn::State::timedOut, -1, waited};
    }
    pause10ms();
  }
  close(fd);
  return {};
}

bool knockedByDeviceUser(int turnFd, const DeviceNode& node) {
  bool knocked = false;
  for (;;) {
    // The turn's socket blocks: only a connection that is there is taken.
    pollfd watch{turnFd, POLLIN, 0};
    if (poll(&watch, 1, 0) != 1 || (watch.revents & POLLIN) == 0) return knocked;
    const int fd = accept4(turnFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return knocked;
    char byte = 0;
    if (recv(fd, &byte, 1, MSG_DONTWAIT) == 1 && byte == kKnock) {
      const std::optional<ProcessCredentials> peer = peerCredentials(fd);
      if (peer && mayOpen(*peer, node)) knocked = true;
    }
    close(fd);
  }
}

int announceWaiting(dev_t device) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, "schaltix-wait-" + deviceText(device));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void drainWaiting(int fd) {
  if (fd < 0) return;
  for (;;) {
    const int taken = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (taken < 0) return;
    close(taken);
  }
}

// Believed only of a device user: a name that cannot be looked at does not hold a run back.
bool bridgeWaits(const TurnDevice& device) {
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, "schaltix-wait-" + deviceText(device.device));
  return lookAt(address, size, device.node, false) == Listener::deviceUser;
}

int announceHold(dev_t device, pid_t holder, std::string_view note) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string name = holdPrefix(device) + std::to_string(holder);
  if (!note.empty()) name += '-';
  constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;
  for (const char c : note) {
    char escaped[4] = {c, 0, 0, 0};
    if (!plain(static_cast<unsigned char>(c)))
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
    const std::string_view piece(escaped);
    if (name.size() + piece.size() > kLongest) break;
    name += piece;
  }
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, name);
  // It listens so that a reader can ask the kernel who made it; the connections of readers
  // are never taken, and once its queue is full the holder is still named by its flock.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Whether the process listening on the abstract name is `pid`.
bool madeBy(std::string_view name, pid_t pid) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, name);
  bool made = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
    const std::optional<ProcessCredentials> peer = peerCredentials(fd);
    made = peer && peer->pid == pid;
  }
  close(fd);
  return made;
}

}  // namespace

// A line of the list ends in the name, "@" standing for its leading zero byte. Every name of
// the device's is read, as a stranger's may stand before the holder's; one is believed when
// the pid it names holds the flock and made the name itself.
HoldAnnouncement heldBy(const TurnDevice& device) {
  const std::optional<std::string> read = readSmallFile(device.roots.proc + "/net/unix");
  if (!read) return {};
  const pid_t flocked = flockHolder(device.roots, device.fileSystem, device.inode, 0);
  if (flocked == 0) return {};
  const std::string_view list = *read;
  const std::string prefix = " @" + holdPrefix(device.device);
  for (std::size_t at = list.find(prefix); at != std::string_view::npos;
       at = list.find(prefix, at + 1)) {
    std::string_view rest = list.substr(at + prefix.size());
    rest = rest.substr(0, rest.find('\n'));
    const std::string name = holdPrefix(device.device) + std::string(rest);
    HoldAnnouncement found;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), found.holder);
    if (error != std::errc{} || found.holder != flocked) continue;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty() && rest.front() != '-') continue;
    if (!madeBy(name, found.holder)) continue;
    if (!rest.empty()) found.note = decoded(rest.substr(1));
    return found;
  }
  return {};
}

}  // namespace schaltix
