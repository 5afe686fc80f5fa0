// A file of the state directory, written whole again after a change. A write that keeps
// failing is said once, not after every turn, until one works again.
#pragma once

#include <string>
#include <utility>

namespace schaltix::daemon {

class StateFile {
 public:
  // `path` empty: nothing is kept.
  explicit StateFile(std::string path) : path_(std::move(path)) {}

  struct Written {
    bool done = false;
    std::string said;  // to log: why it failed, the first time it fails so
  };
  // `what` names the contents for the message: "the ids".
  Written write(const std::string& text, const std::string& what);

  bool kept() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string lastProblem_;
};

}  // namespace schaltix::daemon
