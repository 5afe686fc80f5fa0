// The POSIX binding against a real pseudo-terminal, the way the program uses it.
#include "platform/posix/posix_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/port_turn.h"
#include "program_dcb.h"
#include "scratch_tree.h"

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
bool exclusive(int fd) {
  int held = -1;
  return ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0;
}

// The hold is the flock alone, which goes with the process: an exclusive flag of ours would
// outlive a run killed with SIGKILL on a terminal whose other side stays open, and handlers to
// clear it would fight the program's own signals.
TEST_F(PosixPort, HoldingAPortSetsNoExclusiveFlagAndNoSignalHandler) {
  std::vector<struct sigaction> before(SIGRTMAX + 1);
  for (int signal = 1; signal <= SIGRTMAX; ++signal) sigaction(signal, nullptr, &before[signal]);
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  EXPECT_FALSE(exclusive(slave));
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[signal].sa_handler) << "signal " << signal;
  }
}

// The Linux schaltix killed while it holds the port: the next run gets it.
TEST_F(PosixPort, ARunKilledWithSigkillLeavesThePortFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char held = openPort(slavePath) != invalidHandle() ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) std::_Exit(1);
    pause();
    std::_Exit(0);
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, 'y');
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(exclusive(slave));
  port = openPort(slavePath);
  EXPECT_NE(port, invalidHandle()) << static_cast<int>(platform.lastOpenError().status);
}

// Root gets past another program's TIOCEXCL at open; the port is still that program's.
TEST_F(PosixPort, APortAnotherProgramHoldsExclusivelyIsBusyAndKeepsItsHold) {
  ASSERT_EQ(ioctl(slave, TIOCEXCL), 0);
  EXPECT_EQ(openPort(slavePath), invalidHandle());
  EXPECT_EQ(platform.lastOpenError().status, PortStatus::busy);
  EXPECT_TRUE(exclusive(slave)) << "the other program's hold was cleared";
  ASSERT_EQ(ioctl(slave, TIOCNXCL), 0);
  port = openPort(slavePath);
  EXPECT_NE(port, invalidHandle());
}

// The flag a holder that is gone left on a pseudo-terminal, whose master keeps it alive.
TEST_F(PosixPort, AnExclusiveFlagThatNobodyWithThePortOpenHoldsIsCleared) {
  ASSERT_EQ(ioctl(slave, TIOCEXCL), 0);
  close(std::exchange(slave, -1));
  const int look = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(look, 0);
  ASSERT_TRUE(exclusive(look)) << "the kernel dropped the flag itself";
  close(look);
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle()) << "refused for a flag nobody holds";
  EXPECT_FALSE(exclusive(descriptor(port)));
}
#endif

TEST_F(PosixPort, APortLockedByAnotherProgramIsBusy) {
  ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(openPort(slavePath), invalidHandle());
  EXPECT_EQ(platform.lastOpenError().status, PortStatus::busy);
  flock(slave, LOCK_UN);
}

// The terminal the user reads the program's messages on is no card's line.
TEST_F(PosixPort, TheTerminalOfAStandardDescriptorOrTheControllingTerminalIsRefused) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_EXIT(
        {
          dup2(slave, fd);
          const bool refused = openPort(slavePath) == invalidHandle() &&
                               platform.lastOpenError().status == PortStatus::notSerial;
          std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "descriptor " << fd;
  }
  EXPECT_EXIT(
      {
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) std::_Exit(2);
        const bool refused = openPort(slavePath) == invalidHandle() &&
                             platform.lastOpenError().status == PortStatus::notSerial;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Where the kernel writes its messages is no card's line, for schaltix as for the neutral port.
TEST_F(PosixPort, TheKernelsConsoleIsRefused) {
  struct stat device {};
  ASSERT_EQ(stat(slavePath.c_str(), &device), 0);
  testing::ScratchTree sys;
  sys.link("dev/char/" + std::to_string(major(device.st_rdev)) + ":" +
               std::to_string(minor(device.st_rdev)),
           "../../devices/virtual/tty/ttyFAKE0");
  sys.write("class/tty/console/active", "tty0 ttyFAKE0\n");
  SystemRoots roots;
  roots.sys = sys.root();
  PosixPlatform withConsole(0, noArguments, roots);
  EXPECT_EQ(
      withConsole.createFile(slavePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0),
      invalidHandle());
  EXPECT_EQ(withConsole.lastOpenError().status, PortStatus::notSerial);
  EXPECT_EQ(withConsole.lastOpenError().reason, "the kernel's console");
}

// A second run waits for the first to let go of the port, then gets its turn.
TEST_F(PosixPort, ARunThatFindsThePortInUseByAnotherRunWaitsForIt) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Not the parent's port and turn, which a fork shares: another run has its own.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    PosixPlatform other(0, noArguments);
    const Handle got = other.createFile(slavePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    std::_Exit(got != invalidHandle() ? 0 : 1);
  }
  poll(nullptr, 0, 300);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the second run did not wait";
  EXPECT_TRUE(platform.closeHandle(port));
  port = invalidHandle();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second run got no turn";
}

TurnDevice anyonesDevice(dev_t number) {
  TurnDevice device;
  device.device = number;
  device.node.mode = 0666;
  return device;
}

TEST(PortTurn, IsHeldUntilItsDescriptorClosesAndTheWaitIsBounded) {
  const TurnDevice device = anyonesDevice(makedev(136, 4000));
  const PortTurn first = waitForTurn(device, 0);
  ASSERT_EQ(first.state, PortTurn::State::taken);
  const PortTurn otherDevice = waitForTurn(anyonesDevice(makedev(136, 4001)), 0);
  EXPECT_EQ(otherDevice.state, PortTurn::State::taken) << "another device's turn is its own";
  close(otherDevice.fd);
  EXPECT_EQ(waitForTurn(device, 100).state, PortTurn::State::timedOut);
  close(first.fd);
  const PortTurn third = waitForTurn(device, 100);
  EXPECT_EQ(third.state, PortTurn::State::taken);
  close(third.fd);
}

struct RefusedPath {
  std::string path;
  PortStatus status;
};

TEST_F(PosixPort, AnythingButASerialTerminalIsRefusedWithItsCause) {
  char directory[] = "/tmp/schaltix-not-a-port-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/file",
                    fifo = std::string(directory) + "/fifo";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const RefusedPath& c :
       {RefusedPath{file, PortStatus::notSerial}, RefusedPath{fifo, PortStatus::notSerial},
        RefusedPath{directory, PortStatus::notSerial},
        RefusedPath{"/dev/null", PortStatus::notSerial},
        RefusedPath{"/dev/tty", PortStatus::notSerial},
        RefusedPath{"/dev/ptmx", PortStatus::notSerial},
        RefusedPath{"/dev/pts/ptmx", PortStatus::notSerial},
        RefusedPath{"/dev/no-such-port", PortStatus::notFound},
        RefusedPath{file + "/below", PortStatus::notFound}}) {
    EXPECT_EQ(openPort(c.path), invalidHandle()) << c.path;
    EXPECT_EQ(platform.lastOpenError().status, c.status) << c.path;
  }
  unlink(fifo.c_str());
  unlink(file.c_str());
  rmdir(directory);
}

TEST_F(PosixPort, AnOpenThatWorkedLeavesTheLineSettingsAsTheCauseOfALaterFailure) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  EXPECT_EQ(platform.lastOpenError().status, PortStatus::setupFailed);
}

// A port opened while a standard descriptor is closed would take its place, and the program's
// messages would go into the card's line.
TEST(PosixStart, ClosedStandardDescriptorsAreOpenedOnDevNullFirst) {
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        close(STDERR_FILENO);
        char* none[1] = {nullptr};
        PosixPlatform platform(0, none);
        struct stat in {};
        struct stat err {};
        const bool onNull = fstat(STDIN_FILENO, &in) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                            S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3) &&
                            err.st_rdev == makedev(1, 3);
        std::_Exit(onNull ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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

TEST_F(PosixPort, APurgeDropsWhatWaitsOnTheLine) {
  port = openPort(slavePath);
  ASSERT_NE(port, invalidHandle());
  ASSERT_TRUE(platform.setCommState(port, testing::programDcb()));

  ASSERT_EQ(write(master, "old", 3), 3);
  std::uint32_t errors = 0;
  ComStat status{};
  for (int wait = 0; wait < 100 && status.cbInQue < 3; ++wait) {
    poll(nullptr, 0, 10);  // until the bytes have crossed
    ASSERT_TRUE(platform.clearCommError(port, errors, status));
  }
  ASSERT_EQ(status.cbInQue, 3u);
  ASSERT_TRUE(platform.purgeComm(port, PURGE_RXCLEAR));
  ASSERT_TRUE(platform.clearCommError(port, errors, status));
  EXPECT_EQ(status.cbInQue, 0u);
  int waiting = -1;
  ASSERT_EQ(ioctl(slave, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
}

// The program's text is Windows-1252; the port after it is the user's, in the user's bytes.
TEST_F(Posix, MessagesGoToStandardErrorInUtf8WithThePortAsTyped) {
  const std::string own =
      "Fehler beim \xD6"
      "ffnen:   ";
  const std::string text = own + "/dev/usb-M\xC3\xBCller\x1b[2J";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform.messageBox(nullptr, text.c_str(), "caption", 0x10, own.size()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Fehler beim \xC3\x96"
            "ffnen:   /dev/usb-M\xC3\xBCller\\x1b[2J\n");
}

// Before any open the port text named no device: nothing was tried.
TEST_F(Posix, TheOpenFailureIsExplainedByTheLastAttempt) {
  ::testing::internal::CaptureStderr();
  platform.explain(Explanation::openFailure, "Com2:");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "       Grund: Dieser Name wird nicht angenommen.\n");
  EXPECT_EQ(
      platform.createFile("/dev/no-such-port", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0),
      invalidHandle());
  ::testing::internal::CaptureStderr();
  platform.explain(Explanation::openFailure, "/dev/no-such-port");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "       Grund: Dieses Ger\xC3\xA4t gibt es nicht.\n");
}

TEST_F(Posix, ASilentCardAndAFrameThatDidNotGoOutAreSaidInOneLineEach) {
  ::testing::internal::CaptureStderr();
  platform.explain(Explanation::noAnswer, "/dev/ttyUSB0");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("Keine Relaiskarte hat an /dev/ttyUSB0 geantwortet: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  ::testing::internal::CaptureStderr();
  platform.explain(Explanation::notWritten, "/dev/ttyUSB0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Das Kommando ging nicht an /dev/ttyUSB0 hinaus: Schreibfehler.\n");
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
