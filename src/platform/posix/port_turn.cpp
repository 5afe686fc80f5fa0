#include "platform/posix/port_turn.h"

#include <fcntl.h>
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

#include "platform/posix/monotonic_time.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

namespace {

constexpr long kRetryNs = 10 * 1000 * 1000;

// The leading zero byte puts the name in the abstract namespace.
socklen_t abstractAddress(sockaddr_un& address, std::string_view name) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  name.copy(address.sun_path + 1, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// One connection to the turn's holder, dropped at once: it stays in the holder's queue, which
// is all the holder needs to see. A holder whose queue is full is knocked on already.
void knock(const sockaddr_un& address, socklen_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
  close(fd);
}

std::string holdPrefix(dev_t device) {
  return "schaltix-hold-" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         "-";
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

}  // namespace

PortTurn waitForTurn(dev_t device, std::uint32_t waitMs) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  const socklen_t size = abstractAddress(address, "schaltix-port-" + std::to_string(major(device)) +
                                                      ":" + std::to_string(minor(device)));
  const std::int64_t start = monotonicMs();
  for (;;) {
    const auto waited = static_cast<std::uint32_t>(monotonicMs() - start);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
      listen(fd, 1);
      return {PortTurn::State::taken, fd, waited};
    }
    if (errno != EADDRINUSE) break;
    // Only a run that waits knocks: one that tries once (a bridge trying for its port, or
    // taking it back from the run it was lent to) must not make the holder let go.
    if (waitMs > 0) knock(address, size);
    if (waited >= waitMs) {
      close(fd);
      return {PortTurn::State::timedOut, -1, waited};
    }
    const timespec pause{0, kRetryNs};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  return {};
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
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A line of the list ends in the name, "@" standing for its leading zero byte.
HoldAnnouncement heldBy(const SystemRoots& roots, dev_t device) {
  const std::optional<std::string> read = readSmallFile(roots.proc + "/net/unix");
  if (!read) return {};
  const std::string& list = *read;
  const std::string prefix = " @" + holdPrefix(device);
  const std::size_t at = list.find(prefix);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(list).substr(at + prefix.size());
  rest = rest.substr(0, rest.find('\n'));
  HoldAnnouncement found;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), found.holder);
  if (error != std::errc{} || found.holder <= 0) return {};
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.empty() && rest.front() == '-') found.note = decoded(rest.substr(1));
  return found;
}

}  // namespace schaltix
