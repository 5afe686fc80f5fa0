// The turn on a port as a stranger meets it: only a process that may open the device is
// believed, in a knock, in the turn's name, in a waiting bridge's name and in a hold's note.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/posix/port_turn.h"

namespace schaltix {
namespace {

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

// A device number that no test's device has: only this test meets its turn. Its node is
// this process's own, mode 0600: a process of another user may not open it.
TurnDevice fakeDevice(unsigned n) {
  TurnDevice device;
  device.device = makedev(4095, 1000000 + n * 1000 + static_cast<unsigned>(getpid() % 1000));
  device.node = {geteuid(), getegid(), 0600};
  return device;
}

std::string deviceText(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

socklen_t address(sockaddr_un& a, const std::string& name) {
  a = {};
  a.sun_family = AF_UNIX;
  name.copy(a.sun_path + 1, name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Something done by a process of user nobody, which stays until the test ends: it says it is
// ready on a pipe, and ends when the pipe closes.
class Stranger {
 public:
  explicit Stranger(const std::function<void()>& act) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
          geteuid() == 0)
        _exit(2);  // no stranger can be made here: the test fails on `ready`
      act();
      const char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      char gone;
      while (read(hold[0], &gone, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ready_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~Stranger() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// Binds and listens on an abstract name; the descriptor stays open in the stranger.
void listenOn(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  const socklen_t size = address(a, name);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 1) != 0) _exit(4);
}

void knockOn(const std::string& name, bool withByte) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  const socklen_t size = address(a, name);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) _exit(5);
  if (withByte && send(fd, "k", 1, 0) != 1) _exit(6);
  close(fd);
}

// The holder of a turn sees whoever waits for it, and only then.
TEST(PortTurn, AWaiterKnocksOnTheTurn) {
  const TurnDevice device = fakeDevice(1);
  const PortTurn held = waitForTurn(device, 0);
  ASSERT_EQ(held.state, PortTurn::State::taken);
  ASSERT_GE(held.fd, 0);
  EXPECT_FALSE(readable(held.fd));
  const PortTurn waiter = waitForTurn(device, 20);
  EXPECT_EQ(waiter.state, PortTurn::State::timedOut);
  EXPECT_TRUE(readable(held.fd));
  EXPECT_TRUE(knockedByDeviceUser(held.fd, device.node));
  EXPECT_FALSE(readable(held.fd)) << "the knocks were not all taken";
  // A bridge that only looks, taking its port back, does not knock.
  EXPECT_EQ(waitForTurn(device, 0, TurnTaker::bridge).state, PortTurn::State::timedOut);
  EXPECT_FALSE(knockedByDeviceUser(held.fd, device.node));
  close(held.fd);
  const PortTurn next = waitForTurn(device, 0);
  EXPECT_EQ(next.state, PortTurn::State::taken);
  EXPECT_FALSE(readable(next.fd));
  close(next.fd);
}

struct KnockCase {
  const char* name;
  bool stranger;
  bool withByte;
  bool counted;
};

class Knocks : public ::testing::TestWithParam<KnockCase> {};

TEST_P(Knocks, CountOnlyFromWhoMayOpenTheDevice) {
  const KnockCase& c = GetParam();
  const TurnDevice device = fakeDevice(2);
  const PortTurn held = waitForTurn(device, 0);
  ASSERT_GE(held.fd, 0);
  const std::string name = "schaltix-port-" + deviceText(device.device);
  if (c.stranger) {
    const Stranger knocker([&] { knockOn(name, c.withByte); });
    ASSERT_TRUE(knocker.ready());
  } else {
    knockOn(name, c.withByte);
  }
  ASSERT_TRUE(readable(held.fd));
  EXPECT_EQ(knockedByDeviceUser(held.fd, device.node), c.counted);
  close(held.fd);
}

INSTANTIATE_TEST_SUITE_P(Table, Knocks,
                         ::testing::Values(KnockCase{"DeviceUserKnocks", false, true, true},
                                           KnockCase{"DeviceUserLooks", false, false, false},
                                           KnockCase{"StrangerKnocks", true, true, false},
                                           KnockCase{"StrangerLooks", true, false, false}),
                         [](const ::testing::TestParamInfo<KnockCase>& info) {
                           return info.param.name;
                         });

TEST(PortTurn, ATurnNameAStrangerHoldsIsPassedOver) {
  const TurnDevice device = fakeDevice(3);
  const Stranger squatter([&] { listenOn("schaltix-port-" + deviceText(device.device)); });
  ASSERT_TRUE(squatter.ready());
  for (const TurnTaker taker : {TurnTaker::run, TurnTaker::bridge}) {
    const PortTurn turn = waitForTurn(device, 5000, taker);
    EXPECT_EQ(turn.state, PortTurn::State::taken);
    EXPECT_EQ(turn.fd, -1);
    EXPECT_LT(turn.waitedMs, 1000u) << "waited for a stranger's name";
  }
}

TEST(PortTurn, ARunLetsAWaitingBridgeGoFirst) {
  const TurnDevice device = fakeDevice(4);
  const int waiting = announceWaiting(device.device);
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(bridgeWaits(device));
  EXPECT_EQ(waitForTurn(device, 30).state, PortTurn::State::timedOut);
  drainWaiting(waiting);
  const PortTurn bridge = waitForTurn(device, 0, TurnTaker::bridge);
  ASSERT_EQ(bridge.state, PortTurn::State::taken);
  close(bridge.fd);
  close(waiting);
  EXPECT_FALSE(bridgeWaits(device));
  const PortTurn run = waitForTurn(device, 0);
  EXPECT_EQ(run.state, PortTurn::State::taken);
  close(run.fd);
}

TEST(PortTurn, AStrangerWhoSaysABridgeWaitsHoldsNoRunBack) {
  const TurnDevice device = fakeDevice(5);
  const Stranger squatter([&] { listenOn("schaltix-wait-" + deviceText(device.device)); });
  ASSERT_TRUE(squatter.ready());
  EXPECT_FALSE(bridgeWaits(device));
  const PortTurn run = waitForTurn(device, 0);
  EXPECT_EQ(run.state, PortTurn::State::taken);
  EXPECT_GE(run.fd, 0);
  close(run.fd);
}

// Who holds a device is the process that holds its flock: an announcement by anyone else,
// whatever pid it names, is not believed.
TEST(PortTurn, OnlyTheFlockHoldersAnnouncementIsBelieved) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  struct stat named {};
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  const TurnDevice device = turnDevice(named, SystemRoots{});
  const std::string fake = "schaltix-hold-" + deviceText(named.st_rdev) + "-" +
                           std::to_string(getpid()) + "-a pulse until never";
  const Stranger liar([&] { listenOn(fake); });
  ASSERT_TRUE(liar.ready());
  EXPECT_EQ(heldBy(device).holder, 0) << "nobody holds the flock";
  const int port = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0);
  ASSERT_EQ(flock(port, LOCK_EX | LOCK_NB), 0);
  // The liar named our pid: only our own announcement's note is ours.
  EXPECT_EQ(heldBy(device).note, "");
  const int announced = announceHold(named.st_rdev, getpid(), "a toggle");
  ASSERT_GE(announced, 0);
  const HoldAnnouncement found = heldBy(device);
  EXPECT_EQ(found.holder, getpid());
  EXPECT_EQ(found.note, "a toggle");
  close(announced);
  close(port);
  close(master);
}

}  // namespace
}  // namespace schaltix
