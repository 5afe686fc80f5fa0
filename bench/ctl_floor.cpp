// The benchmark's floor for "schaltixctl PORT on 1" on Linux: the system calls of that run
// that talking to one card cannot do without, and nothing else. The port is opened and taken
// as schaltixctl takes it, the line set to 19200 baud 8N1, the setup frame sent and its
// answer read, then the frame 6 1 1 sent and its reply read, and one line printed. Whatever
// schaltixctl takes beyond this program is its own cost.
//
// Usage: ctl-floor DEVICE [STEPS]. STEPS adds, for bench/ctl_parts.sh, what schaltixctl does
// beyond the floor, each as schaltixctl does it, so that each one's cost can be measured alone:
//   p  the check that the port is no session's terminal: /proc listed, getsid of each
//      process, the stat line of each session leader
//   y  sysfs asked for the device's name
//   s  the port's turn (an abstract socket bound and listening) and a hold announcement,
//      which schaltixctl makes only with something to say (a pulse)
//   l  the locale's data loaded for its character set, which schaltixctl takes from the
//      locale's name where the name gives it
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The session leader whose terminal the device is, or 0.
pid_t sessionOf(dev_t device) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || getsid(pid) != pid) continue;
    char path[64];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    const int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) continue;
    line[got] = 0;
    const char* rest = std::strrchr(line, ')');
    int session = 0;
    unsigned long long nr = 0;
    if (rest && std::sscanf(rest + 1, " %*c %*d %*d %d %llu", &session, &nr) == 2 && nr != 0 &&
        makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00)) == device) {
      found = session;
      break;
    }
  }
  closedir(proc);
  return found;
}

int boundSocket(const char* name, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path + 1, name, sizeof address.sun_path - 2);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && listening)
    listen(fd, 1);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const char* steps = argc == 3 ? argv[2] : "";
  // Only the steps look at the path first: the floor itself does not need to.
  struct stat named {};
  if (*steps != 0 && stat(argv[1], &named) != 0) return 1;
  if (std::strchr(steps, 'y')) {
    char link[64], target[512];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(named.st_rdev),
                  minor(named.st_rdev));
    if (readlink(link, target, sizeof target) < 0) target[0] = 0;
  }
  if (std::strchr(steps, 'p') && sessionOf(named.st_rdev) != 0) return 1;
  char name[64];
  std::snprintf(name, sizeof name, "floor-port-%u:%u", major(named.st_rdev), minor(named.st_rdev));
  const int turn = std::strchr(steps, 's') ? boundSocket(name, true) : -1;
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat device {};
  termios line{};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode) || tcgetattr(fd, &line) != 0 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0)
    return 1;
  std::snprintf(name, sizeof name, "floor-hold-%u:%u-%d", major(named.st_rdev),
                minor(named.st_rdev), static_cast<int>(getpid()));
  const int hold = turn >= 0 ? boundSocket(name, false) : -1;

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
  if (hold >= 0) close(hold);
  if (turn >= 0) close(turn);
  if (std::strchr(steps, 'l')) {
    setlocale(LC_CTYPE, "");
    if (nl_langinfo(CODESET) == nullptr) return 1;
  }
  static const char kLine[] = "card 1  K8 . . . . . . . # K1  on: K1\n";
  if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return 1;
  return ok ? 0 : 3;
}
