// schaltixctl through a bridge over a real local socket: the bridge's loop runs in a thread of
// its own with the daemon's local server, its card actions on a fake line with the virtual
// card's ring behind it; the same command lines run on a second such ring, with the line in
// schaltixctl's own hands, and each must say and exit the same.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "card/card_actions.h"
#include "case_name.h"
#include "ctl/bridge_path.h"
#include "ctl/ctl_run.h"
#include "daemon/local_server.h"
#include "fake_console.h"
#include "fake_port.h"
#include "scripted_ring.h"

namespace schaltix {
namespace {

using testing::FakeConsole;
using testing::FakeLine;
using testing::FakeOpener;
using testing::ScriptedRing;
using testing::VirtualClock;

class SteadyClock : public bridge::Clock {
 public:
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

card::ActionResult runOn(Port& port, const bridge::CardRequest& r) {
  constexpr std::uint32_t ms = 250;
  switch (r.action) {
    case bridge::CardAction::setUpRing:
      return card::setUpRing(port, ms);
    case bridge::CardAction::readRelays:
      return card::readRelays(port, r.card, ms);
    case bridge::CardAction::setRelays:
      return card::setRelays(port, r.card, r.relays, ms);
    case bridge::CardAction::switchOn:
      return card::switchOn(port, r.card, r.relays, ms);
    case bridge::CardAction::switchOff:
      return card::switchOff(port, r.card, r.relays, ms);
    case bridge::CardAction::toggleOnce:
      return card::toggleOnce(port, r.card, r.relays, ms);
    case bridge::CardAction::pulseOn:
      return card::pulseOn(port, r.card, r.relays, ms);
    case bridge::CardAction::pulseOff:
      return card::pulseOff(port, r.card, r.relays, ms);
    case bridge::CardAction::readOptions:
      return card::readOptions(port, r.card, ms);
    case bridge::CardAction::setOptions:
      return card::setOptions(port, r.card, r.relays, ms);
  }
  return {};
}

// A device node that is a serial terminal of its own, for the socket's name and the check of
// who may: the pseudo-terminal's far side, which nobody reads.
class Device {
 public:
  Device() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Device() {
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

enum class Mode { serve, dieOnToggle, stopOnRequest };

// The daemon's loop, cut to what the local path needs.
class BridgeThread {
 public:
  explicit BridgeThread(const std::string& device) {
    bridge::BridgeConfig config;
    config.baseTopic = "t";
    config.id = "bench";
    config.pollMs = 0;
    config.port = device;
    bridge_ = std::make_unique<bridge::Bridge>(config, clock_);
    std::string error;
    struct stat held {};
    EXPECT_EQ(::stat(device.c_str(), &held), 0) << device;
    server_ = daemon::LocalServer::listen(held.st_rdev, device, "bench", error);
    EXPECT_TRUE(server_) << error;
    port_ = opener_.open(device, {}, 0).port;
    bridge_->portOpened();
    loop_ = std::thread([this] { run(); });
  }
  ~BridgeThread() {
    quit_ = true;
    loop_.join();
  }
  std::uint8_t relays(std::size_t card) const { return ring_.relays(card); }

  std::atomic<Mode> mode{Mode::serve};

 private:
  void run() {
    while (!quit_ && server_) {
      // One card action per turn, as the daemon's loop runs them.
      if (const std::optional<bridge::CardRequest> request = bridge_->nextRequest()) {
        if (mode == Mode::dieOnToggle && request->action == bridge::CardAction::toggleOnce) {
          // As a SIGKILL with the toggle's frame on its way: the sockets close, nothing said.
          runOn(*port_, *request);
          server_.reset();
          return;
        }
        bridge_->cardDone(runOn(*port_, *request));
      }
      server_->pass(*bridge_);
      std::vector<pollfd> watch;
      for (const int fd : server_->descriptors()) watch.push_back({fd, POLLIN, 0});
      const int timeout = bridge_->hasRequest() ? 0 : 2;
      if (::poll(watch.data(), watch.size(), timeout) > 0) {
        for (const pollfd& w : watch)
          if (w.revents != 0) server_->onReadable(w.fd);
        if (mode == Mode::stopOnRequest) bridge_->stop();
      }
      bridge_->tick();
    }
  }

  SteadyClock clock_;
  VirtualClock virtualClock_;
  FakeLine line_{virtualClock_};
  FakeOpener opener_{line_};
  ScriptedRing ring_{line_, 2};
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<daemon::LocalServer> server_;
  std::unique_ptr<Port> port_;
  std::atomic<bool> quit_{false};
  std::thread loop_;
};

struct CtlRun {
  int status = 0;
  std::string output;
  std::string errors;
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    found.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return found;
}

CtlRun runCtlLine(const std::string& port, const std::string& line, PortOpener& opener,
                  ctl::PortHolders* holders) {
  std::vector<std::string> all = words(line);
  all.insert(all.begin(), port);
  const std::vector<std::string_view> arguments(all.begin(), all.end());
  VirtualClock clock;
  std::vector<std::string> log;
  FakeConsole console{clock, log};
  console.utf8Console = false;
  CtlRun run;
  run.status = ctl::runCtl(arguments, DeviceNaming::posix, opener, console, holders);
  run.output = console.output;
  run.errors = console.errorOutput;
  return run;
}

// One run of schaltixctl with the line in its own hands, over a ring of its own.
class FreeLine {
 public:
  CtlRun run(const std::string& port, const std::string& line) {
    return runCtlLine(port, line, opener_, nullptr);
  }
  std::uint8_t relays(std::size_t card) const { return ring_.relays(card); }

 private:
  VirtualClock clock_;
  FakeLine line_{clock_};
  FakeOpener opener_{line_};
  ScriptedRing ring_{line_, 2};
};

// An opener that must not be reached: the bridge holds the port.
class NoLine : public PortOpener {
 public:
  OpenedPort open(std::string_view, const LineSettings&, std::uint32_t) override {
    ++opens;
    OpenedPort failed;
    failed.error.status = PortStatus::busy;
    return failed;
  }
  int opens = 0;
};

class ThroughTheBridge : public ::testing::Test {
 protected:
  CtlRun viaBridge(const std::string& line) {
    return runCtlLine(device.path(), line, noLine, &holders);
  }

  Device device;
  BridgeThread bridge{device.path()};
  NoLine noLine;
  ctl::BridgeHolders holders;
};

// Each line in turn, on both rings: the outputs, the statuses and the relays stay equal.
TEST_F(ThroughTheBridge, EveryActionSaysAndExitsAsOnAFreeLine) {
  ASSERT_FALSE(device.path().empty());
  FreeLine free;
  const char* const lines[] = {"status",
                               "on 3",
                               "toggle 2",
                               "status 3",
                               "status 4",
                               "--json status",
                               "set 9",
                               "-c 2 on 1-8",
                               "-c 0 status",
                               "-c 0 --json status",
                               "-c 5 status",
                               "-c 5 on 1",
                               "scan",
                               "--json scan",
                               "options",
                               "options 3",
                               "options",
                               "pulse 8 --for 0.05",
                               "--json pulse 1,2 --for 0.01",
                               "off all",
                               "-c 0 toggle 1",
                               "status"};
  for (const char* line : lines) {
    const CtlRun expected = free.run(device.path(), line);
    const CtlRun got = viaBridge(line);
    EXPECT_EQ(got.output, expected.output) << line;
    EXPECT_EQ(got.errors, expected.errors) << line;
    EXPECT_EQ(got.status, expected.status) << line;
    EXPECT_EQ(bridge.relays(1), free.relays(1)) << line;
    EXPECT_EQ(bridge.relays(2), free.relays(2)) << line;
  }
  EXPECT_EQ(noLine.opens, 0);
}

TEST_F(ThroughTheBridge, ABridgeThatDiesDuringAToggleLeavesItsFateUnknownAndNotRetried) {
  bridge.mode = Mode::dieOnToggle;
  const CtlRun run = viaBridge("toggle 2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.errors.find("whether it reached the card is unknown"), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("a toggle is not tried again"), std::string::npos) << run.errors;
  EXPECT_EQ(noLine.opens, 0);
  EXPECT_EQ(bridge.relays(1), 0x02);  // applied once
}

TEST_F(ThroughTheBridge, ABridgeThatStopsWithTheRequestQueuedSaysItWasNotDone) {
  bridge.mode = Mode::stopOnRequest;
  const CtlRun run = viaBridge("on 3");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("the request was not done"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("nothing was sent to the card"), std::string::npos) << run.errors;
  EXPECT_EQ(bridge.relays(1), 0);
}

// Nobody listens for the device: the line is opened as ever.
TEST(NoBridge, TheLineIsOpenedAsEver) {
  Device device;
  ASSERT_FALSE(device.path().empty());
  NoLine noLine;
  ctl::BridgeHolders holders;
  const CtlRun run = runCtlLine(device.path(), "status", noLine, &holders);
  EXPECT_EQ(noLine.opens, 1);
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace schaltix
