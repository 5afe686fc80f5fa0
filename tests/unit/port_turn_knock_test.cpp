#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/port_turn.h"

namespace schaltix {
namespace {

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

// The holder of a turn sees whoever waits for it, and only then.
TEST(PortTurn, AWaiterKnocksOnTheTurn) {
  // A device number that no test's device has: only this test meets its turn.
  const dev_t device = makedev(4095, 1000000 + static_cast<unsigned>(getpid() % 1000000));
  const PortTurn held = waitForTurn(device, 0);
  ASSERT_EQ(held.state, PortTurn::State::taken);
  EXPECT_FALSE(readable(held.fd));
  const PortTurn waiter = waitForTurn(device, 20);
  EXPECT_EQ(waiter.state, PortTurn::State::timedOut);
  EXPECT_TRUE(readable(held.fd));
  close(held.fd);
  const PortTurn next = waitForTurn(device, 0);
  EXPECT_EQ(next.state, PortTurn::State::taken);
  EXPECT_FALSE(readable(next.fd));
  close(next.fd);
}

}  // namespace
}  // namespace schaltix
