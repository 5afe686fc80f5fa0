#include "daemon/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace schaltix::daemon {

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

TextFile failed(int error) {
  TextFile file;
  file.error = error;
  return file;
}

}  // namespace

TextFile readTextFile(const std::string& path) {
  const Descriptor in{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) return failed(errno);
  struct stat facts {};
  if (fstat(in.fd, &facts) != 0) return failed(errno);
  TextFile file;
  if (S_ISDIR(facts.st_mode)) {
    file.status = TextFile::Status::folder;
    return file;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (file.text.size() + static_cast<std::size_t>(n) > kMaxTextFileBytes) {
      file.status = TextFile::Status::tooLong;
      file.text.clear();
      return file;
    }
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
  file.status = TextFile::Status::read;
  return file;
}

std::string problem(const TextFile& file) {
  switch (file.status) {
    case TextFile::Status::read:
      return "";
    case TextFile::Status::folder:
      return "is a directory";
    case TextFile::Status::tooLong:
      return "is longer than " + std::to_string(kMaxTextFileBytes / 1024) + " KiB";
    case TextFile::Status::failed:
      break;
  }
  return std::strerror(file.error);
}

// The whole text to `path`, by way of a file beside it that is synced and renamed over it.
std::string writeTextFileAtomically(const std::string& path, const std::string& text) {
  const std::string part = path + ".new";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(part.c_str());
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    return why;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    return why;
  }
  return "";
}

}  // namespace schaltix::daemon
