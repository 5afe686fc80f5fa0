// The virtual card program on a real pseudo-terminal, where its timing and its holding of
// the line across programs can only be seen. The bounds are lower ones: a loaded machine
// makes answers later, never earlier.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "running_card.h"

namespace {

using schaltix::testing::RunningCard;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One program's use of the line: opened as a program opens a port, closed on the way out.
class Port {
 public:
  explicit Port(const std::string& device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY)) {}
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  bool isOpen() const { return fd_ >= 0; }

  bool send(const Bytes& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Up to `count` bytes, or fewer when none come for `quietMs`.
  Bytes receive(std::size_t count, int quietMs = 5000) {
    Bytes got;
    while (got.size() < count) {
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, quietMs) <= 0) break;
      std::uint8_t buffer[256];
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd_;
};

const Bytes kSetup{1, 1, 1, 1};
const Bytes kSetupAnswer{254, 1, 11, 254 ^ 1 ^ 11, 1, 2, 1, 2};

Bytes frame(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
  return {command, address, data, static_cast<std::uint8_t>(command ^ address ^ data)};
}

TEST(VirtualCardLine, OnTheWireAnEightByteAnswerTakesItsTime) {
  RunningCard card({"--wire"});
  ASSERT_NE(card.device(), "");
  Port port(card.device());
  ASSERT_TRUE(port.isOpen());
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(port.send(kSetup));
  EXPECT_EQ(port.receive(8), kSetupAnswer);
  // 8 bytes at 0.52 ms, after a frame time and 1 ms of processing: about 7.3 ms.
  EXPECT_GE(millisecondsSince(sent), 4.0);
}

TEST(VirtualCardLine, LateAnswersComeAfterTheirTimeAndInOrder) {
  RunningCard card({"--late", "100"});
  ASSERT_NE(card.device(), "");
  Port port(card.device());
  ASSERT_TRUE(port.isOpen());
  const Clock::time_point sent = Clock::now();
  Bytes both = kSetup;
  const Bytes set = frame(3, 1, 9);
  both.insert(both.end(), set.begin(), set.end());
  ASSERT_TRUE(port.send(both));  // the second frame comes while the first is held back
  EXPECT_EQ(port.receive(8), kSetupAnswer);
  EXPECT_GE(millisecondsSince(sent), 100.0);
  EXPECT_EQ(port.receive(4), frame(252, 1, 9));
}

TEST(VirtualCardLine, StaleBytesWaitForTheFirstProgram) {
  RunningCard card({"--stale", "8"});
  ASSERT_NE(card.device(), "");
  Port port(card.device());
  ASSERT_TRUE(port.isOpen());
  EXPECT_EQ(port.receive(8, 1000), kSetupAnswer);
}

// Programs that each open the line, switch and close: the card serves them all, and the
// relays stay as the last one left them.
TEST(VirtualCardLine, ServesProgramAfterProgramAndKeepsTheRelays) {
  char logPath[] = "/tmp/virtual-card-log-XXXXXX";
  const int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  close(logFd);
  {
    RunningCard card({"--state", "0x80", "--log", logPath});
    ASSERT_NE(card.device(), "");
    for (int run = 0; run < 20; ++run) {
      Port port(card.device());
      ASSERT_TRUE(port.isOpen()) << "run " << run;
      ASSERT_TRUE(port.send(kSetup));
      ASSERT_EQ(port.receive(8), kSetupAnswer) << "run " << run;
      ASSERT_TRUE(port.send(frame(8, 1, 0x01)));
      const std::uint8_t relays = run % 2 == 0 ? 0x81 : 0x80;
      ASSERT_EQ(port.receive(4), frame(247, 1, relays)) << "run " << run;
    }
  }
  std::ifstream log(logPath);
  std::string line, lastRelays;
  int frames = 0;
  while (std::getline(log, line)) {
    if (line.find(" rx=") != std::string::npos) ++frames;
    const std::size_t at = line.find(" relays=");
    if (at != std::string::npos) lastRelays = line.substr(at + 1);
  }
  unlink(logPath);
  EXPECT_EQ(frames, 40);
  EXPECT_EQ(lastRelays, "relays=80");
}

// A program that writes its last frame and ends, and a card that got no time to read it before
// it was told to stop, as on a busy machine: the frame is in the log all the same, for the
// tests that read it once the card has stopped.
TEST(VirtualCardLine, TakesInWhatWasSentBeforeItWasToldToStop) {
  char logPath[] = "/tmp/virtual-card-log-XXXXXX";
  const int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  close(logFd);
  for (int trial = 0; trial < 20; ++trial) {
    RunningCard card({"--log", logPath});
    ASSERT_NE(card.device(), "");
    {
      Port port(card.device());
      ASSERT_TRUE(port.isOpen());
      kill(card.pid(), SIGSTOP);
      ASSERT_TRUE(port.send(frame(3, 1, 9)));
    }
    kill(card.pid(), SIGTERM);
    kill(card.pid(), SIGCONT);
    card.stop();
    std::ifstream log(logPath);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find(" rx=0301090b "), std::string::npos) << "trial " << trial << ":\n" << text;
  }
  unlink(logPath);
}

}  // namespace
