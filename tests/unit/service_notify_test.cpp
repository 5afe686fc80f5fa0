// What reaches the service manager: a datagram socket of the test's own stands in for it.
#include "daemon/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace schaltix::daemon {
namespace {

// Where $NOTIFY_SOCKET points: a path, or after an '@' a name in the abstract namespace, as
// systemd names the socket of a service.
enum class Name { path, abstract };

class ServiceNotify : public ::testing::TestWithParam<Name> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/service-notify-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (GetParam() == Name::path) {
      path_ = dir_ + "/notify";
      name_ = path_;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    } else {
      // Every byte of an abstract name counts: the sender must give its exact length.
      name_ = "@" + dir_.substr(5) + "/notify";
      std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    }
    ASSERT_EQ(bind(socket_, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    if (socket_ >= 0) close(socket_);
    if (!path_.empty()) unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The next datagram; it was sent before the call returned.
  std::string received() {
    char buffer[4096];
    const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN ? "(nothing)" : std::strerror(errno);
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  std::string dir_;
  std::string path_;
  std::string name_;
  int socket_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Names, ServiceNotify, ::testing::Values(Name::path, Name::abstract),
                         [](const auto& info) {
                           return info.param == Name::path ? "path" : "abstract";
                         });

TEST_P(ServiceNotify, EachCallIsOneMessage) {
  notifyReady();
  EXPECT_EQ(received(), "READY=1");
  notifyStatus("broker mqtt://localhost:1883: connected (MQTT 5); line: 2 cards");
  EXPECT_EQ(received(), "STATUS=broker mqtt://localhost:1883: connected (MQTT 5); line: 2 cards");
  notifyWatchdog();
  EXPECT_EQ(received(), "WATCHDOG=1");
  notifyStopping();
  EXPECT_EQ(received(), "STOPPING=1");
  EXPECT_EQ(received(), "(nothing)");
}

// A broker's reason text goes into the status; a line end in it must not become a message of
// its own such as READY=1 or MAINPID=.
TEST_P(ServiceNotify, AStatusIsOneLine) {
  const char text[] = "refused:\nREADY=1\r\nMAINPID=1\0x";
  notifyStatus(std::string_view(text, sizeof text - 1));
  EXPECT_EQ(received(), "STATUS=refused: READY=1  MAINPID=1 x");
}

TEST_P(ServiceNotify, NothingWithoutTheServiceManager) {
  unsetenv("NOTIFY_SOCKET");
  notifyReady();
  notifyStatus("x");
  notifyWatchdog();
  notifyStopping();
  EXPECT_EQ(received(), "(nothing)");
}

// Only an absolute path or an abstract name is the service manager's: a relative name (which
// would reach the socket from the test's folder) or a name cut short by the address's size is
// not followed. A socket that is gone costs the call nothing.
TEST_P(ServiceNotify, OnlyTheNamesOfTheProtocolAreFollowed) {
  if (GetParam() == Name::abstract) {
    setenv("NOTIFY_SOCKET", (name_ + std::string(sizeof(sockaddr_un{}.sun_path), 'x')).c_str(), 1);
    notifyReady();
    setenv("NOTIFY_SOCKET", "@", 1);
    notifyReady();
  } else {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("NOTIFY_SOCKET", "notify", 1);
    notifyReady();
    ASSERT_EQ(chdir(cwd), 0);
    setenv("NOTIFY_SOCKET", (dir_ + "/gone").c_str(), 1);
    notifyReady();
  }
  EXPECT_EQ(received(), "(nothing)");
}

TEST_P(ServiceNotify, TheWatchdogOfThisProcessOnly) {
  EXPECT_EQ(watchdogIntervalMs(), std::nullopt);
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(watchdogIntervalMs(), 30000);
  // Set for another process (the one that started this one, say): not ours to feed.
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(watchdogIntervalMs(), std::nullopt);
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(watchdogIntervalMs(), 30000);
  setenv("WATCHDOG_USEC", "soon", 1);
  EXPECT_EQ(watchdogIntervalMs(), std::nullopt);
}

}  // namespace
}  // namespace schaltix::daemon
