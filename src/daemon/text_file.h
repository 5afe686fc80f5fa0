// A settings file read whole: the config, the password. A folder or a file too long for
// either is said as such, not read as an empty text.
#pragma once

#include <cstddef>
#include <string>

namespace schaltix::daemon {

struct TextFile {
  enum class Status { read, folder, tooLong, failed };
  Status status = Status::failed;
  int error = 0;  // errno, for failed
  std::string text;
};

// More than any config or password takes; /dev/zero given by mistake stops here.
constexpr std::size_t kMaxTextFileBytes = 1 << 20;

TextFile readTextFile(const std::string& path);

// What went wrong, for a message after the file's name: "is a directory", "No such file or
// directory"; empty when it was read.
std::string problem(const TextFile& file);

// The whole text to `path`, by way of a file beside it that is synced and renamed over it, so
// that a crash or a power cut leaves the old file or the new one, never half of one. Empty, or
// why it failed.
std::string writeAtomically(const std::string& path, const std::string& text);

}  // namespace schaltix::daemon
