// The neutral POSIX port against real pseudo-terminals: how it opens and why it does not, what
// it reads and writes, and what a holder leaves behind when it ends.
#include "platform/posix/posix_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_tree.h"

namespace schaltix {
namespace {

using testing::ScratchTree;

double nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Another process, which runs `body` and tells when it is ready; it ends when told to, or is
// killed. `body` gets the descriptor to say "ready" on (one byte) and the one it waits on.
class Child {
 public:
  explicit Child(const std::function<int(int ready, int go)>& body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      std::_Exit(body(up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    ready_ = up[0];
    go_ = down[1];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(ready_);
    close(go_);
  }
  pid_t pid() const { return pid_; }
  // The byte the body sent once ready: 'y' for ready, anything else for a failure.
  char waitUntilReady() {
    char said = 0;
    return read(ready_, &said, 1) == 1 ? said : 0;
  }
  // Lets it end, and its exit status.
  int finish() {
    const char go = 'g';
    if (write(go_, &go, 1) != 1) return -1;
    return reap();
  }
  // Lets it end, without waiting for it.
  void release() {
    const char go = 'g';
    if (write(go_, &go, 1) != 1) kill(pid_, SIGKILL);
  }
  int kill9() {
    kill(pid_, SIGKILL);
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
  bool reaped_ = false;
};

void say(int fd, char what) {
  if (write(fd, &what, 1) != 1) std::_Exit(90);
}
void await(int fd) {
  char got = 0;
  if (read(fd, &got, 1) < 0) std::_Exit(91);
}

class PosixPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    path = ptsname(master);
    // Held open, as a card's side of the line is, so the terminal outlives the port's holders.
    slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
  }
  void TearDown() override {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }

  OpenedPort openPort(std::uint32_t waitMs = 0, const LineSettings& settings = {}) {
    return opener.open(path, settings, waitMs);
  }

  // Until `count` bytes from the master wait on the slave's side.
  void awaitInput(int count) {
    for (int waited = 0; waited < 500; ++waited) {
      int waiting = 0;
      if (ioctl(slave, FIONREAD, &waiting) == 0 && waiting >= count) return;
      poll(nullptr, 0, 10);
    }
    FAIL() << "the bytes did not cross";
  }

  PosixPortOpener opener;
  int master = -1;
  int slave = -1;
  std::string path;
};

// A pseudo-terminal keeps 8 data bits and no parity whatever it is asked (the other shapes are
// the settings' own test's).
TEST_F(PosixPortTest, OpensWithTheLineItIsGivenRawAndWithoutHandshake) {
  struct LineCase {
    LineSettings settings;
    speed_t speed;
    tcflag_t shape;
  };
  for (const LineCase& c :
       {LineCase{{}, B19200, CS8},
        LineCase{{9600, 8, LineParity::none, LineStopBits::two}, B9600, CS8 | CSTOPB},
        LineCase{{115200, 8, LineParity::none, LineStopBits::one}, B115200, CS8}}) {
    OpenedPort opened = openPort(0, c.settings);
    ASSERT_NE(opened.port, nullptr) << static_cast<int>(opened.error.status) << " "
                                    << opened.error.call << " " << opened.error.systemError;
    termios line{};
    ASSERT_EQ(tcgetattr(slave, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), c.speed);
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.shape);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
  }
}

TEST_F(PosixPortTest, ALineTheTerminalCannotGiveIsASetupFailure) {
  const OpenedPort opened = openPort(0, LineSettings{12345});
  EXPECT_EQ(opened.port, nullptr);
  EXPECT_EQ(opened.error.status, PortStatus::setupFailed);
  EXPECT_TRUE(openPort().port != nullptr) << "the failed setup let go of the port";
}

TEST_F(PosixPortTest, AReadReturnsAtTheFirstBytesAndAfterItsWaitWithNone) {
  OpenedPort opened = openPort();
  ASSERT_NE(opened.port, nullptr);
  char buffer[16];
  double start = nowMs();
  PortRead got = opened.port->read(buffer, sizeof buffer, 200);
  const double silentMs = nowMs() - start;
  EXPECT_EQ(got.error.status, PortStatus::ok);
  EXPECT_EQ(got.count, 0u);
  EXPECT_GE(silentMs, 190.0) << "a silent line is waited for";
  EXPECT_LT(silentMs, 5000.0);

  ASSERT_EQ(write(master, "\xfe\x01", 2), 2);
  start = nowMs();
  got = opened.port->read(buffer, sizeof buffer, 20000);
  EXPECT_EQ(got.error.status, PortStatus::ok);
  ASSERT_GE(got.count, 1u);
  EXPECT_LT(nowMs() - start, 10000.0) << "the read waited for more than came";
  EXPECT_EQ(buffer[0], '\xfe');
}

TEST_F(PosixPortTest, WritesGoOutWholeAndAPurgeDropsWhatCameIn) {
  OpenedPort opened = openPort();
  ASSERT_NE(opened.port, nullptr);
  EXPECT_FALSE(failed(opened.port->write(std::string("\x03\x01\x09\x0b", 4))));
  char sent[4];
  ASSERT_EQ(read(master, sent, sizeof sent), 4);
  EXPECT_EQ(std::string(sent, 4), std::string("\x03\x01\x09\x0b", 4));

  ASSERT_EQ(write(master, "old", 3), 3);
  awaitInput(3);
  EXPECT_FALSE(failed(opened.port->purgeInput()));
  char buffer[8];
  const PortRead got = opened.port->read(buffer, sizeof buffer, 0);
  EXPECT_EQ(got.count, 0u);
}

// Nobody reads the other side: the line's queues fill, and the write gives up instead of
// holding its caller (the bridge's loop among them) for as long as the line stays stuck.
TEST_F(PosixPortTest, AWriteToALineThatTakesNothingMoreFails) {
  OpenedPort opened = openPort();
  ASSERT_NE(opened.port, nullptr);
  PortError wrote;
  for (int frame = 0; frame < (1 << 20) && !failed(wrote); ++frame)
    wrote = opened.port->write("\x55\x55\x55\x55");
  EXPECT_EQ(wrote.status, PortStatus::ioFailed);
  EXPECT_EQ(wrote.call, "write");
  EXPECT_EQ(wrote.systemError, EAGAIN);
}

TEST_F(PosixPortTest, TheWaitHandleIsTheLineForAnEventLoop) {
  OpenedPort opened = openPort();
  ASSERT_NE(opened.port, nullptr);
  const int fd = static_cast<int>(opened.port->waitHandle());
  struct stat line {
  }, device{};
  ASSERT_EQ(fstat(fd, &line), 0);
  ASSERT_EQ(stat(path.c_str(), &device), 0);
  EXPECT_EQ(line.st_rdev, device.st_rdev);
  ASSERT_EQ(write(master, "x", 1), 1);
  pollfd watch{fd, POLLIN, 0};
  EXPECT_EQ(poll(&watch, 1, 20000), 1);
}

// The other side gone, as an unplugged adapter or a closed tunnel: both ways say so.
TEST_F(PosixPortTest, AHangUpIsItsOwnStatusOnReadAndOnWrite) {
  OpenedPort opened = openPort();
  ASSERT_NE(opened.port, nullptr);
  close(std::exchange(master, -1));
  char buffer[4];
  const PortRead got = opened.port->read(buffer, sizeof buffer, 20000);
  EXPECT_EQ(got.error.status, PortStatus::hungUp) << got.error.call << " " << got.error.systemError;
  const PortError wrote = opened.port->write("\x01\x01\x01\x01");
  EXPECT_EQ(wrote.status, PortStatus::hungUp) << wrote.call << " " << wrote.systemError;
  EXPECT_EQ(wrote.call, "write");
  EXPECT_EQ(wrote.systemError, EIO);
}

TEST_F(PosixPortTest, APortIsOneHoldersAtATimeAndFreeOnceClosed) {
  OpenedPort first = openPort();
  ASSERT_NE(first.port, nullptr);
  const OpenedPort second = openPort();
  EXPECT_EQ(second.port, nullptr);
  EXPECT_EQ(second.error.status, PortStatus::busy);
  first.port.reset();
  EXPECT_NE(openPort().port, nullptr);
}

// The kernel drops the flock and the turn with the process; nothing of the killed run's may
// keep the next one off.
TEST_F(PosixPortTest, ARunKilledWithSigkillLeavesThePortFree) {
  Child holder([&](int ready, int go) {
    OpenedPort held = PosixPortOpener().open(path, {}, 0);
    say(ready, held.port ? 'y' : 'n');
    await(go);
    return 0;
  });
  ASSERT_EQ(holder.waitUntilReady(), 'y');
  EXPECT_EQ(openPort().error.status, PortStatus::busy);
  holder.kill9();
  const OpenedPort next = openPort();
  EXPECT_NE(next.port, nullptr) << static_cast<int>(next.error.status) << " " << next.error.call;
}

// Root gets past TIOCEXCL at open, so the binding must look: a flag whose setter still has the
// device open is a hold; the same flag once that process is gone is nobody's.
TEST_F(PosixPortTest, AnotherProgramsExclusiveHoldKeepsThePortForAsLongAsItHasItOpen) {
  close(std::exchange(slave, -1));
  Child other([&](int ready, int go) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    say(ready, fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n');
    await(go);
    return 0;
  });
  ASSERT_EQ(other.waitUntilReady(), 'y');
  const OpenedPort refused = openPort();
  EXPECT_EQ(refused.port, nullptr);
  EXPECT_EQ(refused.error.status, PortStatus::busy);
  EXPECT_EQ(refused.error.holder.rfind("pid " + std::to_string(other.pid()), 0), 0u)
      << refused.error.holder;
  other.kill9();
  EXPECT_NE(openPort().port, nullptr) << "the flag of a holder that is gone still refuses";
}

TEST_F(PosixPortTest, ARunOfOursThatHoldsThePortIsNamedWithItsNoteAndWaitedFor) {
  Child holder([&](int ready, int go) {
    OpenedPort held = PosixPortOpener().open(path, {}, 0);
    if (!held.port) {
      say(ready, 'n');
      return 1;
    }
    held.port->setHoldNote("a pulse until 20:41:07");
    say(ready, 'y');
    await(go);
    return 0;
  });
  ASSERT_EQ(holder.waitUntilReady(), 'y');
  const OpenedPort refused = openPort(0);
  EXPECT_EQ(refused.error.status, PortStatus::busy);
  const std::string pid = "pid " + std::to_string(holder.pid());
  EXPECT_EQ(refused.error.holder.rfind(pid, 0), 0u) << refused.error.holder;
  EXPECT_EQ(refused.error.note, "a pulse until 20:41:07");

  // Told to let go as this run starts to wait its turn: it gets the port.
  holder.release();
  const OpenedPort waited = openPort(20000);
  EXPECT_NE(waited.port, nullptr) << static_cast<int>(waited.error.status);
}

TEST_F(PosixPortTest, AnotherProgramsFlockIsBusyAndNamesItsHolder) {
  Child other([&](int ready, int go) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    say(ready, fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n');
    await(go);
    return 0;
  });
  ASSERT_EQ(other.waitUntilReady(), 'y');
  const OpenedPort refused = openPort();
  EXPECT_EQ(refused.error.status, PortStatus::busy);
  EXPECT_EQ(refused.error.call, "flock");
  EXPECT_EQ(refused.error.holder.rfind("pid " + std::to_string(other.pid()), 0), 0u)
      << refused.error.holder;
}

TEST_F(PosixPortTest, ALockFileOfALivingProcessIsBusy) {
  ScratchTree tree;
  std::string name = path.substr(std::string("/dev/").size());
  for (char& c : name)
    if (c == '/') c = '_';
  tree.write("LCK.." + name, "         1\n");  // init never ends
  SystemRoots roots;
  roots.locks = tree.root();
  const OpenedPort refused = PosixPortOpener(roots).open(path, {}, 0);
  EXPECT_EQ(refused.error.status, PortStatus::busy);
  EXPECT_EQ(refused.error.holder.rfind("pid 1", 0), 0u) << refused.error.holder;
}

// A shell's /dev/pts/N: TIOCGSID tells only of our own terminal, so the processes are asked.
TEST_F(PosixPortTest, AnotherSessionsControllingTerminalIsRefused) {
  Child shell([&](int ready, int go) {
    say(ready, setsid() > 0 && ioctl(slave, TIOCSCTTY, 0) == 0 ? 'y' : 'n');
    await(go);
    return 0;
  });
  ASSERT_EQ(shell.waitUntilReady(), 'y');
  const OpenedPort refused = openPort();
  EXPECT_EQ(refused.port, nullptr);
  EXPECT_EQ(refused.error.status, PortStatus::notSerial);
  EXPECT_EQ(refused.error.reason,
            "the controlling terminal of session " + std::to_string(shell.pid()));
}

// Only session leaders are asked for their terminal: the kernel takes a session's terminal from
// every process of it once its leader has gone. This holds it to that: a member left behind
// shows no terminal any more, and the line is free.
TEST_F(PosixPortTest, ASessionsTerminalGoesWithItsLeader) {
  int memberPipe[2];
  ASSERT_EQ(pipe(memberPipe), 0);
  Child leader([&](int ready, int go) {
    if (setsid() <= 0 || ioctl(slave, TIOCSCTTY, 0) != 0) say(ready, 'n');
    const pid_t member = fork();
    if (member == 0) {
      // The leader's end hangs its terminal's foreground group up.
      signal(SIGHUP, SIG_IGN);
      alarm(20);  // left behind by a failed test, it still goes
      pause();
      std::_Exit(0);
    }
    if (write(memberPipe[1], &member, sizeof member) != sizeof member) std::_Exit(92);
    say(ready, member > 0 ? 'y' : 'n');
    await(go);
    return 0;
  });
  close(memberPipe[1]);
  ASSERT_EQ(leader.waitUntilReady(), 'y');
  pid_t member = 0;
  ASSERT_EQ(read(memberPipe[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  close(memberPipe[0]);
  EXPECT_EQ(openPort().error.reason,
            "the controlling terminal of session " + std::to_string(leader.pid()));

  leader.finish();
  const auto ttyOfMember = [&] {
    char line[512] = {};
    const int fd = open(("/proc/" + std::to_string(member) + "/stat").c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
    if (fd >= 0) close(fd);
    const char* fields = got > 0 ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = -1;
    if (fields != nullptr)
      std::sscanf(fields + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty);
    return tty;
  };
  EXPECT_EQ(ttyOfMember(), 0);
  EXPECT_NE(openPort().port, nullptr);
  kill(member, SIGKILL);
}

TEST_F(PosixPortTest, TheKernelsConsoleIsRefused) {
  struct stat device {};
  ASSERT_EQ(stat(path.c_str(), &device), 0);
  const std::string link = "dev/char/" + std::to_string(major(device.st_rdev)) + ":" +
                           std::to_string(minor(device.st_rdev));
  for (const bool console : {true, false}) {
    ScratchTree tree;
    tree.link(link, "../../devices/virtual/tty/ttyFAKE0");
    tree.write("class/tty/console/active", console ? "tty0 ttyFAKE0\n" : "tty0\n");
    SystemRoots roots;
    roots.sys = tree.root();
    OpenedPort opened = PosixPortOpener(roots).open(path, {}, 0);
    if (console) {
      EXPECT_EQ(opened.error.status, PortStatus::notSerial);
      EXPECT_EQ(opened.error.reason, "the kernel's console");
    } else {
      EXPECT_NE(opened.port, nullptr);
    }
  }
}

TEST_F(PosixPortTest, AMissingDeviceNamesTheSerialDevicesThereAre) {
  ScratchTree tree;
  tree.link("serial/by-id/usb-FTDI_FT232R_A1-if00-port0", "../../ttyUSB0");
  tree.write("ttyUSB0", "");
  SystemRoots roots;
  roots.dev = tree.root();
  const OpenedPort missing = PosixPortOpener(roots).open("/dev/ttyUSB-not-here", {}, 0);
  EXPECT_EQ(missing.error.status, PortStatus::notFound);
  EXPECT_EQ(missing.error.systemError, ENOENT);
  EXPECT_EQ(missing.error.present,
            (std::vector<std::string>{tree.path("serial/by-id/usb-FTDI_FT232R_A1-if00-port0"),
                                      tree.path("ttyUSB0")}));
}

// As root the test drops to nobody, in a process of its own, for the permission to fail.
TEST_F(PosixPortTest, ADeniedOpenNamesTheGroupThatOwnsTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the device to another group";
  ASSERT_EQ(chown(path.c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
  ScratchTree tree;
  tree.write("group", "root:x:0:\nserialfolk:x:4242:alice\n");
  SystemRoots roots;
  roots.etc = tree.root();
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);  // for nobody to read
  Child nobody([&](int ready, int) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) say(ready, 'n');
    const OpenedPort denied = PosixPortOpener(roots).open(path, {}, 0);
    say(ready, denied.error.status == PortStatus::accessDenied &&
                       denied.error.group == "serialfolk" && denied.error.systemError == EACCES
                   ? 'y'
                   : 'n');
    return 0;
  });
  EXPECT_EQ(nobody.waitUntilReady(), 'y');
}

struct RefusedCase {
  const char* name;
  std::string path;
  PortStatus status;
};

TEST_F(PosixPortTest, AnythingButAFreeSerialTerminalIsRefusedWithItsCause) {
  ScratchTree tree;
  tree.write("file", "");
  for (const RefusedCase& c :
       {RefusedCase{"empty", "", PortStatus::badName},
        RefusedCase{"zero byte", std::string("/dev/tty\0S0", 11), PortStatus::badName},
        RefusedCase{"file", tree.path("file"), PortStatus::notSerial},
        RefusedCase{"folder", tree.root(), PortStatus::notSerial},
        RefusedCase{"null", "/dev/null", PortStatus::notSerial},
        RefusedCase{"tty", "/dev/tty", PortStatus::notSerial},
        RefusedCase{"ptmx", "/dev/ptmx", PortStatus::notSerial},
        RefusedCase{"missing", "/dev/no-such-port", PortStatus::notFound},
        RefusedCase{"below a file", tree.path("file/below"), PortStatus::notFound}}) {
    const OpenedPort opened = opener.open(c.path, {}, 0);
    EXPECT_EQ(opened.port, nullptr) << c.name;
    EXPECT_EQ(opened.error.status, c.status) << c.name;
    EXPECT_EQ(opened.error.reason.empty(), c.status != PortStatus::notSerial) << c.name;
  }
}

}  // namespace
}  // namespace schaltix
