// The bridge's door as a peer sees it, over a real socket: what comes in that is not one whole
// request in time is closed, and a request is either answered or not carried out at all.
#include "daemon/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "local/local_protocol.h"
#include "local/local_socket.h"

namespace schaltix::daemon {
namespace {

using bridge::testing::FakeClock;
using bridge::testing::FakeRing;

// A pseudo-terminal stands for the card's device: its number names the socket.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  dev_t device() const {
    struct stat s {};
    ::stat(path_.c_str(), &s);
    return s.st_rdev;
  }

 private:
  int master_ = -1;
  std::string path_;
};

constexpr std::int64_t kIdleMs = 50;

std::string onRequestBytes() {
  local::Request r;
  r.id = 42;
  r.action = card::ActionKind::switchOn;
  r.card = 1;
  r.data = 0x04;
  return local::encode(r);
}
// How long a test waits for what it expects before it fails.
constexpr auto kBound = std::chrono::seconds(5);

class LocalServerTest : public ::testing::Test {
 protected:
  LocalServerTest() : bridge(config(), clock) {
    std::string error;
    server = LocalServer::listen(pty.device(), pty.path(), "bench", error, kIdleMs);
    EXPECT_TRUE(server) << error;
    bridge.brokerConnected("5");
    bridge.portOpened();
    settle();
  }

  static bridge::BridgeConfig config() {
    bridge::BridgeConfig c;
    c.id = "bench";
    c.port = "/dev/ttyUSB0";
    return c;
  }

  void settle() {
    if (server) server->pass(bridge);
    while (const auto request = bridge.nextRequest()) bridge.cardDone(ring.run(*request));
    if (server) server->pass(bridge);
    bridge.takePublications();
  }

  // One round of the daemon's loop for the door: whatever is readable is handed over.
  void turn(int waitMs) {
    std::vector<pollfd> watch;
    for (const int fd : server->descriptors()) watch.push_back({fd, POLLIN, 0});
    if (::poll(watch.data(), watch.size(), waitMs) > 0)
      for (const pollfd& w : watch)
        if (w.revents != 0) server->onReadable(w.fd);
  }

  int connect() { return local::connectTo(pty.device()); }

  // Everything the bridge says to `fd` until it closes it, turning the loop meanwhile; none
  // when it does not close within the bound.
  std::optional<std::vector<local::RecordKind>> saidUntilClosed(int fd) {
    std::vector<local::RecordKind> said;
    std::string input;
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      turn(5);
      settle();
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0) return said;
      if (got > 0) input.append(chunk, static_cast<std::size_t>(got));
      for (local::Frame f = local::firstFrame(input); f.status == local::FrameStatus::complete;
           f = local::firstFrame(input)) {
        said.push_back(f.kind);
        if (f.kind == local::RecordKind::answer) lastAnswer = local::decodeAnswer(f.body);
        input.erase(0, f.size);
      }
    }
    return std::nullopt;
  }

  int switches() const {
    int n = 0;
    for (const bridge::CardRequest& r : ring.log) n += r.action == bridge::CardAction::switchOn;
    return n;
  }

  Pty pty;
  FakeClock clock;
  FakeRing ring;
  bridge::Bridge bridge;
  std::unique_ptr<LocalServer> server;
  std::optional<local::Answer> lastAnswer;
};

// What a peer sends before it falls silent: nothing of it is one whole request.
class IdleConnection : public LocalServerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IdleConnection, IsClosedOnceItsTimeIsUp) {
  const int fd = connect();
  ASSERT_GE(fd, 0);
  const std::string part = onRequestBytes().substr(0, GetParam());
  ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  const auto said = saidUntilClosed(fd);
  ASSERT_TRUE(said) << "still open after " << kBound.count() << " s";
  EXPECT_TRUE(said->empty());
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_TRUE(ring.log.empty() || switches() == 0);
  ::close(fd);
}

// Nothing, a cut header, a header with half its body.
INSTANTIATE_TEST_SUITE_P(LocalServer, IdleConnection, ::testing::Values(0u, 3u, 12u));

TEST_F(LocalServerTest, AConnectionThatAskedIsNotClosedByTheBound) {
  const int fd = connect();
  ASSERT_GE(fd, 0);
  local::Request pulse;
  pulse.id = 7;
  pulse.action = card::ActionKind::pulseOn;
  pulse.card = 1;
  pulse.data = 0x01;
  pulse.pulseMs = 60'000;
  const std::string bytes = local::encode(pulse);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // Well past the bound, the pulse is still on and its asker still connected.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kIdleMs);
  while (std::chrono::steady_clock::now() < end) {
    turn(5);
    settle();
  }
  EXPECT_EQ(server->connections(), 1u);
  ::close(fd);
}

// Bytes that are no record after a request: it is either not carried out, and said so, or
// carried out and answered; never carried out with its asker left without an answer.
struct ExtraCase {
  const char* name;
  bool sameSend;  // in one write with the request, before the bridge has had it
  std::string extra;
};

class ExtraBytes : public LocalServerTest, public ::testing::WithParamInterface<ExtraCase> {};

TEST_P(ExtraBytes, AfterARequestNeverLeaveItUnanswered) {
  const ExtraCase& c = GetParam();
  const int fd = connect();
  ASSERT_GE(fd, 0);
  const std::string request = onRequestBytes();
  if (c.sameSend) {
    const std::string bytes = request + c.extra;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  } else {
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The bridge takes it, and has it in hand when the rest comes.
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end && !bridge.hasRequest()) {
      turn(5);
      server->pass(bridge);
    }
    ASSERT_TRUE(bridge.hasRequest());
    ASSERT_EQ(::send(fd, c.extra.data(), c.extra.size(), 0), static_cast<ssize_t>(c.extra.size()));
    turn(5);
  }
  const auto said = saidUntilClosed(fd);
  ASSERT_TRUE(said);
  ASSERT_FALSE(said->empty());
  EXPECT_EQ(said->front(), local::RecordKind::accepted);
  EXPECT_EQ(said->back(), local::RecordKind::answer);
  ASSERT_TRUE(lastAnswer);
  if (switches() == 0) {
    EXPECT_EQ(lastAnswer->fate, local::Fate::notDone);
  } else {
    EXPECT_EQ(lastAnswer->fate, local::Fate::done);
    EXPECT_EQ(ring.cards[0].relays & 0x04, 0x04);
  }
  EXPECT_EQ(c.sameSend, switches() == 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    LocalServer, ExtraBytes,
    ::testing::Values(ExtraCase{"GarbageInTheSameWrite", true, "garbage"},
                      ExtraCase{"ASecondRequestInTheSameWrite", true, onRequestBytes()},
                      ExtraCase{"GarbageOnceTaken", false, "garbage"},
                      ExtraCase{"ASecondRequestOnceTaken", false, onRequestBytes()}),
    [](const ::testing::TestParamInfo<ExtraCase>& info) { return info.param.name; });

}  // namespace
}  // namespace schaltix::daemon
