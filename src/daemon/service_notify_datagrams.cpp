// The service manager's notify protocol spoken by the bridge itself, for the static build,
// which has no libsystemd to link: each message is one datagram to the AF_UNIX socket that
// $NOTIFY_SOCKET names, as sd_notify sends it, so that the same unit (Type=notify, a watchdog)
// serves both builds.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>

#include "daemon/service_notify.h"
#include "daemon/service_notify_send.h"

namespace schaltix::daemon {

namespace {

struct Address {
  sockaddr_un un{};
  socklen_t length = 0;
};

// An absolute path, or after an '@' an abstract name, whose first byte is NUL and whose length
// is exactly its own (the kernel counts every byte of an abstract name). Anything else, a
// relative path, a name longer than the address holds or the vsock: addresses of later
// systemd versions, is no socket this bridge can reach.
std::optional<Address> addressOf(std::string_view name) {
  Address address;
  address.un.sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return std::nullopt;
  if (name.size() > sizeof address.un.sun_path) return std::nullopt;
  if (name[0] == '/' && name.size() == sizeof address.un.sun_path) return std::nullopt;  // no NUL
  std::memcpy(address.un.sun_path, name.data(), name.size());
  if (name[0] == '@') address.un.sun_path[0] = '\0';
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                          (name[0] == '/' ? 1 : 0));
  return address;
}

// The socket of one message, closed on every way out.
class Socket {
 public:
  Socket() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A whole decimal number, nothing before or after it.
template <typename Number>
std::optional<Number> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  Number value{};
  const auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || rest == text) return std::nullopt;
  return value;
}

}  // namespace

void sendNotification(std::string_view assignments) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  const std::optional<Address> address = addressOf(name);
  if (!address) return;
  const Socket socket;
  if (socket.fd() < 0) return;
  static_cast<void>(sendto(socket.fd(), assignments.data(), assignments.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address->un), address->length));
}

std::optional<std::int64_t> watchdogIntervalMs() {
  const std::optional<std::uint64_t> us = decimal<std::uint64_t>(getenv("WATCHDOG_USEC"));
  if (!us || *us == 0) return std::nullopt;
  // Set for another process (the one that started this one, say): not ours to feed.
  if (const char* pid = getenv("WATCHDOG_PID")) {
    const std::optional<pid_t> owner = decimal<pid_t>(pid);
    if (!owner || *owner != getpid()) return std::nullopt;
  }
  return static_cast<std::int64_t>(*us / 1000);
}

}  // namespace schaltix::daemon
