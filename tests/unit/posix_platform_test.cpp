// The POSIX binding against a real pseudo-terminal, the way the program uses it.
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "program_dcb.h"

namespace schaltix {
namespace {

using namespace win;

// The binding's handles are the descriptors themselves.
int descriptor(Handle handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

class Posix : public ::testing::Test {
 protected:
  char* noArguments[1] = {nullptr};
  PosixPlatform platform{0, noArguments};
};

class PosixPort : public Posix {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slavePath = ptsname(master);
    // Held open, as a card's line is, so the terminal outlives the program's descriptors.
    slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
  }
  void TearDown() override {
    if (port != invalidHandle()) platform.closeHandle(port);
    close(slave);
    close(master);
  }

  Handle openPort(const std::string& path) {
    return platform.createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  }

  int master = -1;
  int slave = -1;
  std::string slavePath;
  Handle port = invalidHandle();
};

TEST_F(PosixPort, APortIsHeldByOneProgramAtATimeAndFreeAgainAfterClose) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  EXPECT_EQ(openPort(slavePath), invalidHandle());
  EXPECT_TRUE(platform.closeHandle(port));
  port = openPort(slavePath);
  EXPECT_NE(port, invalidHandle());
}

#ifdef TIOCGEXCL
// The card's line stays open on the other side, so an exclusive flag left behind would keep
// every later run (but root's) off the port.
TEST_F(PosixPort, ARunEndedByASignalLetsGoOfTheExclusiveHold) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          if (openPort(slavePath) != invalidHandle()) raise(signal);
          std::exit(0);
        },
        ::testing::KilledBySignal(signal), "");
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "signal " << signal;
  }
}
#endif

TEST_F(PosixPort, AnythingButATerminalDeviceIsNeverOpened) {
  char file[] = "/tmp/schaltix-not-a-port-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::string& path : {std::string(file), std::string("/dev/null"), std::string("/tmp"),
                                  std::string("/dev/no-such-port")})
    EXPECT_EQ(openPort(path), invalidHandle()) << path;
  unlink(file);
}

TEST_F(PosixPort, TheProgramsLineIsSetEvenWithoutModemLines) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  Dcb dcb{};
  ASSERT_TRUE(platform.getCommState(port, dcb));
  dcb = testing::programDcb();
  ASSERT_TRUE(platform.setCommState(port, dcb));

  termios line{};
  ASSERT_EQ(tcgetattr(descriptor(port), &line), 0);
  EXPECT_EQ(cfgetospeed(&line), B19200);
  EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t{CS8});
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);

  dcb.BaudRate = 12345;
  EXPECT_FALSE(platform.setCommState(port, dcb));
}

TEST_F(PosixPort, WritesReachTheLineAndTheAnswerIsCountedNotRead) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  ASSERT_TRUE(platform.setCommState(port, testing::programDcb()));

  std::uint32_t written = 0;
  ASSERT_TRUE(platform.writeFile(port, "\x01\x01\x01\x01", 4, written));
  EXPECT_EQ(written, 4u);
  char sent[4] = {};
  ASSERT_EQ(read(master, sent, sizeof sent), 4);
  EXPECT_EQ(std::string(sent, 4), "\x01\x01\x01\x01");

  ASSERT_EQ(write(master, "\xfe\x01\x0b\xf4\x01\x02\x01\x02", 8), 8);
  std::uint32_t errors = 1;
  ComStat status{};
  for (int wait = 0; wait < 100 && status.cbInQue < 8; ++wait) {
    poll(nullptr, 0, 10);  // the answer crosses the pseudo-terminal on the kernel's time
    ASSERT_TRUE(platform.clearCommError(port, errors, status));
  }
  EXPECT_EQ(status.cbInQue, 8u);
  EXPECT_EQ(errors, 0u);
  ASSERT_TRUE(platform.clearCommError(port, errors, status));
  EXPECT_EQ(status.cbInQue, 8u);  // counting takes nothing off the line
}

TEST_F(PosixPort, AReadEndsAtTheFirstBytesOrAtItsTimeoutAndAPurgeDropsWhatWaits) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  ASSERT_TRUE(platform.setCommState(port, testing::programDcb()));
  ASSERT_TRUE(platform.setCommTimeouts(port, CommTimeouts{MAXDWORD, MAXDWORD, 200, 0, 0}));

  char buffer[16] = {};
  std::uint32_t got = 99;
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_TRUE(platform.readFile(port, buffer, sizeof buffer, got));
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_EQ(got, 0u);
  const double waitedMs =
      (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_GE(waitedMs, 190.0);  // a silent line is waited for, not given up on at once

  ASSERT_EQ(write(master, "\xfe\x01\x0b\xf4", 4), 4);
  ASSERT_TRUE(platform.readFile(port, buffer, sizeof buffer, got));
  ASSERT_GE(got, 1u);  // the kernel may hand over the four bytes in pieces
  std::string answer(buffer, got);
  while (answer.size() < 4 && platform.readFile(port, buffer, sizeof buffer, got) && got > 0)
    answer.append(buffer, got);
  EXPECT_EQ(answer, "\xfe\x01\x0b\xf4");

  ASSERT_EQ(write(master, "old", 3), 3);
  for (int wait = 0; wait < 100; ++wait) {  // until the bytes have crossed
    int waiting = 0;
    ioctl(slave, FIONREAD, &waiting);
    std::uint32_t errors = 0;
    ComStat status{};
    ASSERT_TRUE(platform.clearCommError(port, errors, status));
    if (status.cbInQue == 3) break;
    poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(platform.purgeComm(port, PURGE_RXCLEAR));
  ASSERT_TRUE(platform.setCommTimeouts(port, CommTimeouts{MAXDWORD, 0, 0, 0, 0}));
  ASSERT_TRUE(platform.readFile(port, buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);
}

TEST_F(Posix, MessagesGoToStandardErrorInUtf8) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform.messageBox(nullptr,
                                "Fehler beim \xD6"
                                "ffnen:   Com2",
                                "caption", 0x10),
            1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Fehler beim \xC3\x96"
            "ffnen:   Com2\n");
}

TEST_F(Posix, TheCountersFollowTheMonotonicClockInMicrosecondsAndMilliseconds) {
  std::int64_t frequency = 0, before = 0, after = 0;
  ASSERT_TRUE(platform.queryPerformanceFrequency(frequency));
  EXPECT_EQ(frequency, 1000000);
  ASSERT_TRUE(platform.queryPerformanceCounter(before));
  const std::uint32_t tickBefore = platform.tickCount();
  platform.sleep(30);
  ASSERT_TRUE(platform.queryPerformanceCounter(after));
  EXPECT_GE(after - before, 30000);
  EXPECT_LT(after - before, 1000000);
  EXPECT_GE(platform.tickCount() - tickBefore, 29u);
}

// Reading the terminal would cut the program's waits short and take the shell's type-ahead.
TEST_F(Posix, ThereIsNoConsoleToCutAWaitShort) {
  InputRecord record{};
  std::uint32_t events = 0;
  const Handle console = platform.stdHandle(STD_INPUT_HANDLE);
  EXPECT_FALSE(platform.peekConsoleInput(console, record, events));
}

}  // namespace
}  // namespace schaltix
