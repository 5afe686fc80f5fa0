#include "platform/posix/system_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

namespace schaltix {

namespace {

// The names in a directory, without "." and ".."; nothing when it cannot be read.
std::optional<std::vector<std::string>> directoryNames(const std::string& path) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(directory);
  return names;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The process directories: the names that are all digits.
std::vector<pid_t> processes(const std::vector<std::string>& names) {
  std::vector<pid_t> pids;
  for (const std::string& name : names) {
    pid_t pid = 0;
    if (parseNumber(name, pid) && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = text.size();
    found.push_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The kernel's tty_nr in a process's stat holds the device number in the old 32-bit layout:
// the minor's low byte, then twelve bits of major, then the rest of the minor.
dev_t fromTtyNr(unsigned long long nr) {
  return makedev(static_cast<unsigned>((nr >> 8) & 0xfff),
                 static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00)));
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

std::string sysfsName(const SystemRoots& roots, dev_t device) {
  char link[64];
  std::snprintf(link, sizeof link, "/dev/char/%u:%u", major(device), minor(device));
  char target[512];
  const ssize_t length = readlink((roots.sys + link).c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
  return std::string(baseName(std::string_view(target, static_cast<std::size_t>(length))));
}

// sysfs knows the class of every device a driver registered; devpts's are not among them.
DeviceFacts::TtyClass ttyClassOf(const SystemRoots& roots, dev_t device) {
  char link[64];
  std::snprintf(link, sizeof link, "/dev/char/%u:%u/subsystem", major(device), minor(device));
  char target[512];
  const ssize_t length = readlink((roots.sys + link).c_str(), target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
    const std::string_view subsystem(target, static_cast<std::size_t>(length));
    return baseName(subsystem) == "tty" ? DeviceFacts::TtyClass::yes : DeviceFacts::TtyClass::no;
  }
  struct stat directory {};
  return stat((roots.sys + "/dev/char").c_str(), &directory) == 0 ? DeviceFacts::TtyClass::no
                                                                  : DeviceFacts::TtyClass::unknown;
}

// The console's active list names every terminal the kernel writes to, "tty0 ttyS0".
bool isKernelConsole(const SystemRoots& roots, std::string_view name) {
  if (name.empty()) return false;
  const auto active = readSmallFile(roots.sys + "/class/tty/console/active");
  if (!active) return false;
  for (const std::string_view word : words(*active))
    if (word == name) return true;
  return false;
}

// A session has its controlling terminal through its leader: the kernel gives the terminal to
// the session its leader opens it in, and takes it from every process of the session when the
// leader ends or lets go of it (TIOCNOTTY). So on the live system only the leaders are read,
// found with getsid, a fraction of a stat line's cost (the kernel makes each afresh); kernel
// threads have session 0. A test's tree of its own, where getsid cannot tell, is read whole, any
// process of a session speaking for it. The name in a stat line may hold spaces and
// parentheses, so the fields are counted from its last ')'.
pid_t sessionOfTerminal(const SystemRoots& roots, dev_t device) {
  DIR* directory = opendir(roots.proc.c_str());
  if (directory == nullptr) return 0;
  const bool live = roots.proc == SystemRoots{}.proc;
  const int folder = dirfd(directory);
  pid_t found = 0;
  std::string path;
  while (const dirent* entry = readdir(directory)) {
    pid_t pid = 0;
    if (!parseNumber(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (live && getsid(pid) != pid) continue;
    path = entry->d_name;
    path += "/stat";
    const int fd = openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line);
    close(fd);
    if (got <= 0) continue;
    const std::string_view text(line, static_cast<std::size_t>(got));
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) continue;
    // state, ppid, pgrp, session, tty_nr
    std::string_view fields[5];
    std::size_t at = close + 1, count = 0;
    while (count < 5) {
      const std::size_t start = text.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(text.find(' ', start), text.size());
      fields[count++] = text.substr(start, end - start);
      at = end;
    }
    pid_t session = 0;
    long long nr = 0;
    if (count < 5 || !parseNumber(fields[3], session) || !parseNumber(fields[4], nr) || nr == 0)
      continue;
    if (fromTtyNr(static_cast<unsigned long long>(nr) & 0xffffffffu) == device) {
      found = session > 0 ? session : pid;
      break;
    }
  }
  closedir(directory);
  return found;
}

std::string processText(const SystemRoots& roots, pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  auto name = readSmallFile(roots.proc + "/" + std::to_string(pid) + "/comm");
  if (name) {
    while (!name->empty() && name->back() == '\n') name->pop_back();
    if (!name->empty()) text += " (" + *name + ")";
  }
  return text;
}

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4711 00:1a:5 0 EOF", the device in hex;
// a waiter's line has "->" after the number and is no holder.
pid_t flockHolder(const SystemRoots& roots, dev_t fileSystem, ino_t inode, pid_t self) {
  const auto locks = readSmallFile(roots.proc + "/locks");
  if (!locks) return 0;
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::vector<std::string_view> fields = words(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (fields.size() < 6 || fields[1] != "FLOCK") continue;
    pid_t pid = 0;
    if (!parseNumber(fields[4], pid) || pid == self || pid <= 0) continue;
    const std::string_view where = fields[5];
    const std::size_t first = where.find(':'), second = where.rfind(':');
    if (first == std::string_view::npos || second == first) continue;
    unsigned high = 0, low = 0;
    ino_t number = 0;
    const std::string_view majorText = where.substr(0, first),
                           minorText = where.substr(first + 1, second - first - 1);
    if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), high, 16).ec !=
            std::errc{} ||
        std::from_chars(minorText.data(), minorText.data() + minorText.size(), low, 16).ec !=
            std::errc{} ||
        !parseNumber(where.substr(second + 1), number))
      continue;
    if (makedev(high, low) == fileSystem && number == inode) return pid;
  }
  return 0;
}

// The lock file holds the pid in decimal, padded with spaces, as minicom and UUCP write it.
pid_t lockFileHolder(const SystemRoots& roots, std::string_view name, pid_t self) {
  if (name.empty()) return 0;
  const auto text = readSmallFile(roots.locks + "/LCK.." + std::string(name));
  if (!text) return 0;
  const std::vector<std::string_view> fields = words(*text);
  pid_t pid = 0;
  if (fields.empty() || !parseNumber(fields[0], pid) || pid <= 0 || pid == self) return 0;
  struct stat process {};
  return stat((roots.proc + "/" + std::to_string(pid)).c_str(), &process) == 0 ? pid : 0;
}

DeviceOpeners openersOf(const SystemRoots& roots, dev_t device, pid_t self, int ownFd) {
  DeviceOpeners openers;
  const auto names = directoryNames(roots.proc);
  if (!names) return openers;
  openers.known = true;
  for (const pid_t pid : processes(*names)) {
    const std::string folder = roots.proc + "/" + std::to_string(pid) + "/fd";
    const auto fds = directoryNames(folder);
    if (!fds) {
      // One that ended meanwhile is no loss; one we may not look into leaves it open.
      struct stat process {};
      if (stat((roots.proc + "/" + std::to_string(pid)).c_str(), &process) == 0)
        openers.known = false;
      continue;
    }
    for (const std::string& fd : *fds) {
      int number = -1;
      if (!parseNumber(fd, number) || (pid == self && number == ownFd)) continue;
      struct stat target {};
      if (stat((folder + "/" + fd).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
          target.st_rdev == device) {
        openers.other = pid;
        return openers;
      }
    }
  }
  return openers;
}

namespace {

// "dialout:x:20:alice,bob", "root:x:0:0:root:/root:/bin/bash": the name of the line whose
// third field is `id`.
std::string nameInFile(const std::string& path, unsigned id) {
  const auto lines = readSmallFile(path);
  if (!lines) return {};
  std::string_view rest = *lines;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::size_t third = line.find(':', second + 1);
    unsigned number = 0;
    if (parseNumber(line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                            : third - second - 1),
                    number) &&
        number == id)
      return std::string(line.substr(0, first));
  }
  return {};
}

}  // namespace

std::string groupName(const SystemRoots& roots, gid_t gid) {
  return nameInFile(roots.etc + "/group", gid);
}

std::string userName(const SystemRoots& roots, uid_t uid) {
  return nameInFile(roots.etc + "/passwd", uid);
}

std::vector<std::string> serialDevicesPresent(const SystemRoots& roots) {
  std::vector<std::string> present;
  const std::string byId = roots.dev + "/serial/by-id";
  if (auto names = directoryNames(byId)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) present.push_back(byId + "/" + name);
  }
  if (auto names = directoryNames(roots.dev)) {
    std::sort(names->begin(), names->end());
    for (const std::string_view prefix : {"ttyUSB", "ttyACM"})
      for (const std::string& name : *names)
        if (startsWith(name, prefix)) present.push_back(roots.dev + "/" + name);
  }
  return present;
}

namespace {

// Where a link in `folder` points: its target as it stands when absolute, else joined to the
// folder, with "." and ".." taken out as the kernel would walk them. Empty for no link.
std::string linkTarget(const std::string& folder, const std::string& name) {
  char target[4096];
  const ssize_t got = readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
  if (got <= 0) return {};
  const std::string_view text(target, static_cast<std::size_t>(got));
  std::vector<std::string_view> parts;
  const std::string joined =
      text.front() == '/' ? std::string(text) : folder + "/" + std::string(text);
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string path;
  for (const std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return path;
}

// A terminal with a device behind it in sysfs; for the built-in ports' driver, one whose UART it
// found (its type is 0, "unknown", for the ports it only reserves).
bool hasSerialHardware(const SystemRoots& roots, const std::string& name) {
  const std::string tty = roots.sys + "/class/tty/" + name;
  struct stat device {};
  if (stat((tty + "/device").c_str(), &device) != 0) return false;
  const std::optional<std::string> type = readSmallFile(tty + "/type");
  return !type || words(*type) != std::vector<std::string_view>{"0"};
}

}  // namespace

std::vector<SerialDeviceEntry> serialDevicesListed(const SystemRoots& roots) {
  std::vector<SerialDeviceEntry> listed;
  const std::string byId = roots.dev + "/serial/by-id";
  if (auto names = directoryNames(byId)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      SerialDeviceEntry entry{byId + "/" + name, linkTarget(byId, name)};
      // A name left behind by a device that has gone names nothing.
      if (entry.target.empty() || access(entry.target.c_str(), F_OK) != 0) continue;
      entry.kernelConsole = isKernelConsole(roots, baseName(entry.target));
      listed.push_back(std::move(entry));
    }
  }
  const std::size_t named = listed.size();
  if (auto names = directoryNames(roots.dev)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      const bool serial = startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") ||
                          hasSerialHardware(roots, name);
      const std::string path = roots.dev + "/" + name;
      const bool seen =
          std::any_of(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(named),
                      [&](const SerialDeviceEntry& entry) { return entry.target == path; });
      if (serial && !seen) listed.push_back({path, {}, isKernelConsole(roots, name)});
    }
  }
  return listed;
}

}  // namespace schaltix
