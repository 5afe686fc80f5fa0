#include "daemon/hand_over_store.h"

#include <cerrno>

#include "daemon/text_file.h"

namespace schaltix::daemon {

HandOverStore::HandOverStore(const std::string& directory)
    : path_(directory.empty() ? std::string() : directory + "/discovery.json") {}

std::string HandOverStore::load(bridge::Bridge& bridge) {
  written_ = bridge.handOversVersion();
  if (path_.empty()) return "";
  const TextFile file = readTextFile(path_);
  if (file.status == TextFile::Status::failed && file.error == ENOENT) return "";
  const std::string notKnown =
      "the discovery form last published is not known, every card is "
      "handed over again: " +
      path_;
  if (file.status != TextFile::Status::read) return notKnown + " " + problem(file);
  if (const std::string why = bridge.restoreHandOvers(file.text); !why.empty())
    return notKnown + ": " + why;
  return "";
}

std::string HandOverStore::keep(const bridge::Bridge& bridge) {
  const std::uint64_t version = bridge.handOversVersion();
  if (path_.empty() || version == written_) return "";
  const std::string why = writeTextFileAtomically(path_, bridge.handOversText());
  if (!why.empty()) {
    // Tried again after the next hand-over; said once until it works again. Kept or not, the
    // next start only hands over more than it needed.
    written_ = version;
    if (why == lastProblem_) return "";
    lastProblem_ = why;
    return "cannot keep the discovery hand-overs in " + path_ + ": " + why;
  }
  lastProblem_.clear();
  written_ = version;
  return "";
}

}  // namespace schaltix::daemon
