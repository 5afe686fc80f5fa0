// The benchmark's floor for "schaltixctl PORT on 1" on Linux: the system calls of that run
// that talking to one card cannot do without, and nothing else. The port is opened and taken
// as schaltixctl takes it, the line set to 19200 baud 8N1, the setup frame sent and its
// answer read, then the frame 6 1 1 sent and its reply read, and one line printed. Whatever
// schaltixctl takes beyond this program is its own cost. Usage: ctl-floor DEVICE
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr int kInactivityMs = 250;

// Reads until `size` bytes have come, or the line falls silent.
bool readAnswer(int fd, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kInactivityMs) != 1) return false;
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool exchange(int fd, const unsigned char (&frame)[4], unsigned char* answer, std::size_t size) {
  tcflush(fd, TCIFLUSH);
  return write(fd, frame, sizeof frame) == sizeof frame && readAnswer(fd, answer, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat device {};
  termios line{};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode) || tcgetattr(fd, &line) != 0 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0)
    return 1;

  line.c_iflag = 0;
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_cflag = CS8 | CREAD | CLOCAL;
  line.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  cfsetispeed(&line, B19200);
  cfsetospeed(&line, B19200);
  if (tcsetattr(fd, TCSANOW, &line) != 0) return 1;
  // Switching the handshake lines fails on a pseudo-terminal, as it does for schaltixctl.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);
  lines = TIOCM_DTR;
  ioctl(fd, TIOCMBIS, &lines);

  // One card: its reply to the setup frame, then the setup frame it passes on.
  unsigned char answer[8];
  const bool ok = exchange(fd, {1, 1, 1, 1}, answer, 8) && exchange(fd, {6, 1, 1, 6}, answer, 4);
  ioctl(fd, TIOCNXCL);
  close(fd);
  static const char kLine[] = "card 1  K8 . . . . . . . # K1  on: K1\n";
  if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return 1;
  return ok ? 0 : 3;
}
