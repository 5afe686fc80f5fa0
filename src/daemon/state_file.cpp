#include "daemon/state_file.h"

#include "daemon/text_file.h"

namespace schaltix::daemon {

StateFile::Written StateFile::write(const std::string& text, const std::string& what) {
  const std::string why = writeTextFileAtomically(path_, text);
  if (why.empty()) {
    lastProblem_.clear();
    return {true, ""};
  }
  if (why == lastProblem_) return {false, ""};
  lastProblem_ = why;
  return {false, "cannot keep " + what + " in " + path_ + ": " + why};
}

}  // namespace schaltix::daemon
