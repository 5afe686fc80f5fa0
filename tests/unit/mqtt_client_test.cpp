// The broker client against loopback sockets: a port nobody listens on, and a broker that
// speaks only 3.1.1 and closes the socket on an MQTT 5 CONNECT. The sockets are real; the
// client's clock is the test's, so that its waits are read, not waited out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mqtt_client.h"

namespace schaltix::mqtt {
namespace {

int listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// A broker of 3.1.1 only, as some are: an MQTT 5 CONNECT gets the socket closed, unanswered;
// a 3.1.1 CONNECT gets `answer` as its CONNACK's return code, and the first SUBSCRIBE gets a
// SUBACK of `suback` (0x80: refused), or none at all when it is kSilent; with `burst`, the
// SUBACK comes in one write with that many messages on lab/x behind it. Only the protocol
// level after the protocol name and a SUBSCRIBE's packet id are looked at.
constexpr int kSilent = -1;
class OldBroker {
 public:
  explicit OldBroker(int answer, int suback = kSilent, int burst = 0)
      : answer_(answer), suback_(suback), burst_(burst), fd_(listener(port)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OldBroker() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (const int c : held_) close(c);
  }
  std::vector<int> levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  // Closes every connection it kept.
  void dropAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const int c : held_) close(c);
    held_.clear();
  }
  int port = 0;
  std::atomic<int> subacks{0};

 private:
  void serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buffer[512];
      std::size_t at = std::string::npos;
      while ((at = in.find("MQTT")) == std::string::npos || in.size() < at + 5) {
        const ssize_t n = read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      if (at == std::string::npos || in.size() < at + 5) {
        close(c);
        continue;
      }
      const int level = static_cast<unsigned char>(in[at + 4]);
      std::lock_guard<std::mutex> lock(mutex_);
      levels_.push_back(level);
      if (level == 5) {
        close(c);
        continue;
      }
      const char connack[4] = {0x20, 0x02, 0x00, static_cast<char>(answer_)};
      [[maybe_unused]] ssize_t n = write(c, connack, sizeof connack);
      if (suback_ != kSilent && answer_ == 0) {
        // SUBSCRIBE: 0x82, its length in one byte here, then the packet id.
        std::string sub;
        pollfd p{c, POLLIN, 0};
        while (sub.size() < 4 && poll(&p, 1, 5000) == 1 &&
               (n = read(c, buffer, 4 - sub.size())) > 0)
          sub.append(buffer, static_cast<std::size_t>(n));
        if (sub.size() == 4 && static_cast<unsigned char>(sub[0]) == 0x82) {
          std::string out = {static_cast<char>(0x90), 0x03, sub[2], sub[3],
                             static_cast<char>(suback_)};
          // PUBLISH at QoS 0: the topic's length, the topic, the payload.
          const std::string message = {0x30, 0x09, 0x00, 0x05, 'l', 'a', 'b', '/', 'x', 'O', 'N'};
          for (int i = 0; i < burst_; ++i) out += message;
          ++subacks;
          n = write(c, out.data(), out.size());
        }
      }
      held_.push_back(c);
    }
  }

  const int answer_;
  const int suback_;
  const int burst_;
  const int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> levels_;
  std::vector<int> held_;
};

class ClientOnLoopback : public ::testing::Test {
 protected:
  void make(int port, Protocol protocol = Protocol::automatic,
            std::vector<std::string> subscriptions = {}) {
    ClientOptions o;
    o.subscriptions = std::move(subscriptions);
    o.host = "127.0.0.1";
    o.port = port;
    o.clientId = "schaltix-test";
    o.protocol = protocol;
    std::string error;
    client = makeClient(o, error);
    ASSERT_TRUE(client) << error;
    client->start(nowMs);
  }

  // Turns the client as a poll loop would, until `done` (in real time, at most a generous
  // limit); the test's clock jumps to each deadline the client names while it waits on nothing.
  bool turnUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      const ClientWait w = client->waitFor();
      pollfd fds[2] = {{w.socket, static_cast<short>(POLLIN | (w.write ? POLLOUT : 0)), 0},
                       {w.lookup, POLLIN, 0}};
      const int ready = poll(fds, 2, w.deadline && *w.deadline <= nowMs ? 0 : 20);
      if (ready == 0 && w.deadline && *w.deadline > nowMs && w.socket < 0 && w.lookup < 0)
        nowMs = *w.deadline;
      ClientReady r;
      r.readable = (fds[0].revents & POLLIN) != 0;
      r.writable = (fds[0].revents & POLLOUT) != 0;
      r.failed = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
      r.lookup = (fds[1].revents & POLLIN) != 0;
      client->turn(nowMs, r);
      for (Event& e : client->take()) said.push_back(e);
    }
    return done();
  }
  // Until the client says something of `kind` it had not said before this call.
  bool waitFor(Event::Kind kind, Event* found = nullptr) {
    const std::size_t from = said.size();
    return turnUntil([&] {
      for (std::size_t i = from; i < said.size(); ++i) {
        if (said[i].kind != kind) continue;
        if (found != nullptr) *found = said[i];
        return true;
      }
      return false;
    });
  }
  // Turns the client while its socket has something to read (a loopback write is there at once).
  void drain() {
    for (;;) {
      const ClientWait w = client->waitFor();
      pollfd p{w.socket, POLLIN, 0};
      if (w.socket < 0 || poll(&p, 1, 0) != 1) return;
      client->turn(nowMs, ClientReady{true, false, (p.revents & (POLLERR | POLLHUP)) != 0, false});
      for (Event& e : client->take()) said.push_back(e);
    }
  }
  int count(Event::Kind kind) const {
    int n = 0;
    for (const Event& e : said) n += e.kind == kind ? 1 : 0;
    return n;
  }

  std::int64_t nowMs = 1'000'000;
  std::unique_ptr<Client> client;
  std::vector<Event> said;
};

// Nothing listening: "could not connect", never "lost", and the waits between tries double
// from half a second to at most five.
TEST_F(ClientOnLoopback, ABrokerNotListeningCouldNotBeConnectedAndIsTriedWithGrowingWaits) {
  int port = 0;
  close(listener(port));
  make(port);
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(waitFor(Event::Kind::couldNotConnect));
    ASSERT_EQ(client->state(), ConnectionState::backingOff);
    waits.push_back(*client->waitFor().deadline - nowMs);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 5000, 5000}));
  EXPECT_EQ(count(Event::Kind::lost), 0);
  EXPECT_EQ(said.front().detail, "Connection refused");
}

// The fallback is for one connection: the next one asks for MQTT 5 again.
TEST_F(ClientOnLoopback, ABrokerThatClosesOnMqtt5GetsMqtt311ForThatConnectionOnly) {
  OldBroker broker(0);
  make(broker.port);
  Event e;
  ASSERT_TRUE(waitFor(Event::Kind::fallback, &e));
  EXPECT_NE(e.detail.find("3.1.1"), std::string::npos) << e.detail;
  ASSERT_TRUE(waitFor(Event::Kind::connected, &e));
  EXPECT_EQ(e.detail, "3.1.1");
  broker.dropAll();
  ASSERT_TRUE(waitFor(Event::Kind::lost));
  ASSERT_TRUE(waitFor(Event::Kind::connected, &e));
  EXPECT_EQ(broker.levels(), (std::vector<int>{5, 4, 5, 4}));
  EXPECT_EQ(count(Event::Kind::couldNotConnect), 0);
}

// Asked for MQTT 5 alone, the client never falls back to 3.1.1, not even on a broker that
// closes the socket on MQTT 5: each try is a failed connect, and the next asks for 5 again.
TEST_F(ClientOnLoopback, MqttFiveAloneNeverFallsBack) {
  OldBroker broker(0);
  make(broker.port, Protocol::v5);
  ASSERT_TRUE(waitFor(Event::Kind::couldNotConnect));
  ASSERT_TRUE(waitFor(Event::Kind::couldNotConnect));
  EXPECT_EQ(count(Event::Kind::fallback), 0);
  EXPECT_EQ(count(Event::Kind::connected), 0);
  EXPECT_EQ(broker.levels(), (std::vector<int>{5, 5}));
}

// A broker that never acknowledges what it was sent holds the goodbye up to its deadline and
// no longer: the close is done at the deadline it was given, with the publications unanswered.
TEST_F(ClientOnLoopback, AStopWithPubacksWithheldEndsAtItsDeadline) {
  OldBroker broker(0, 0x01);  // CONNACK and SUBACK, and nothing for a PUBLISH
  make(broker.port, Protocol::v311, {"lab/#"});
  ASSERT_TRUE(waitFor(Event::Kind::connected));
  ASSERT_TRUE(client->publish("lab/state", "ON", 1, true, {}));
  ASSERT_TRUE(client->publish("lab/state", "OFF", 1, true, {}));
  turnUntil([&] { return client->waitFor().write == false; });
  EXPECT_EQ(client->waiting(), 2u);
  const std::int64_t until = nowMs + 800;
  client->close(nowMs, until);
  EXPECT_EQ(client->state(), ConnectionState::closing) << "it did not wait for the PUBACKs";
  EXPECT_EQ(*client->waitFor().deadline, until);
  nowMs = until - 1;
  client->turn(nowMs, ClientReady{});
  EXPECT_EQ(client->state(), ConnectionState::closing);
  nowMs = until;
  client->turn(nowMs, ClientReady{});
  EXPECT_EQ(client->state(), ConnectionState::closed) << "the stop outlived its budget";
}

// A refusal is said in 3.1.1's words, and what comes after it is still seen.
TEST_F(ClientOnLoopback, ARefusalIn311IsSaidInItsWordsAndLaterTriesGoOn) {
  OldBroker broker(5);  // not authorised
  make(broker.port, Protocol::v311);
  Event e;
  ASSERT_TRUE(waitFor(Event::Kind::refused, &e));
  EXPECT_EQ(e.detail, "Connection Refused: not authorised.");
  ASSERT_TRUE(waitFor(Event::Kind::refused));
  EXPECT_EQ(count(Event::Kind::fallback), 0);
  EXPECT_EQ(broker.levels(), (std::vector<int>{4, 4}));
}

// Commands, states and replies are small: each goes out at once, not held back by Nagle's
// wait for the acknowledgement of the one before (some 40 ms a message on a broker's
// delayed acknowledgements).
TEST_F(ClientOnLoopback, ItsSocketSendsWithoutNaglesWait) {
  OldBroker broker(0);
  make(broker.port, Protocol::v311);
  ASSERT_TRUE(waitFor(Event::Kind::connected));
  const int socket = client->waitFor().socket;
  ASSERT_GE(socket, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);
}

// A subscription the broker refuses is said, once, however often it is refused again.
TEST_F(ClientOnLoopback, ARefusedSubscriptionIsSaidOnce) {
  OldBroker broker(0, 0x80);
  make(broker.port, Protocol::v311, {"lab/#"});
  Event e;
  ASSERT_TRUE(waitFor(Event::Kind::subscriptionDenied, &e));
  EXPECT_EQ(e.topic, "lab/#");
  EXPECT_EQ(e.detail, "the broker refused it");
  broker.dropAll();
  ASSERT_TRUE(waitFor(Event::Kind::lost));
  ASSERT_TRUE(waitFor(Event::Kind::connected));
  ASSERT_TRUE(turnUntil([&] { return broker.subacks == 2; }));
  drain();
  EXPECT_EQ(count(Event::Kind::subscriptionDenied), 1);
}

// Messages that came together are all taken in one turn, so that the loop hands a burst of
// commands to the bridge whole before the card's next action, not one command an action.
TEST_F(ClientOnLoopback, EverythingThatHasComeIsReadInOneTurn) {
  constexpr int kBurst = 100;
  OldBroker broker(0, 0x01, kBurst);
  make(broker.port, Protocol::v311, {"lab/#"});
  // The SUBACK and the messages behind it come in the broker's one write, so the turn that
  // reads the SUBACK, and says connected, has them all on its socket: it takes every one.
  ASSERT_TRUE(waitFor(Event::Kind::connected));
  EXPECT_EQ(count(Event::Kind::message), kBurst);
}

// "Connected" means subscribed: a command published before the SUBACK would be lost while the
// bridge seemed to be there. A broker that never answers the SUBSCRIBE is given up on.
TEST_F(ClientOnLoopback, ConnectedIsSaidOnceTheSubscriptionsAreAnswered) {
  OldBroker granting(0, 0x01);
  make(granting.port, Protocol::v311, {"lab/#"});
  Event e;
  ASSERT_TRUE(waitFor(Event::Kind::connected, &e));
  EXPECT_EQ(granting.subacks, 1);
  EXPECT_EQ(client->state(), ConnectionState::connected);

  OldBroker silent(0);
  make(silent.port, Protocol::v311, {"lab/#"});
  ASSERT_TRUE(turnUntil([&] { return client->state() == ConnectionState::subscribing; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  turnUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(count(Event::Kind::connected), 1) << "connected without a SUBACK";
  EXPECT_FALSE(client->publish("lab/x", "1", 1, false, {})) << "published before subscribed";
  nowMs += kAnswerLimitMs;
  ASSERT_TRUE(waitFor(Event::Kind::couldNotConnect, &e));
  EXPECT_NE(e.detail.find("subscribing"), std::string::npos) << e.detail;
}

// A stop while connecting does not wait for anything.
TEST_F(ClientOnLoopback, CloseWhileTryingIsAtOnce) {
  int port = 0;
  close(listener(port));
  make(port);
  client->close(nowMs, nowMs + 800);
  EXPECT_EQ(client->state(), ConnectionState::closed);
}

}  // namespace
}  // namespace schaltix::mqtt
