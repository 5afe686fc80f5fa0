/*
 * Gives one process at a time the turn on a device, by binding a socket name that the kernel lets
 * only one socket hold. The winner's open descriptor is the turn itself; the others try again
 * every 10 ms until their time is up.
 */
#include "platform/port_turn.h"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace schaltix {

namespace {

constexpr long kRetryNs = 10 * 1000 * 1000;

std::int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

PortTurn waitForTurn(dev_t device, std::uint32_t waitMs) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte puts the name in the abstract namespace.
  const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                   "schaltix-port-%u:%u", major(device), minor(device));
  // Every byte within the size counts in an abstract name, so it stops at the last character:
  // device 4:64 gives 2 + 1 + 18 = 21.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  const std::int64_t start = monotonicMs();
  for (;;) {
    const auto waited = static_cast<std::uint32_t>(monotonicMs() - start);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0)
      return {PortTurn::State::taken, fd, waited};
    if (errno != EADDRINUSE) break;
    // Checked after the bind, so a wait of 0 still gets one try.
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

}  // namespace schaltix
