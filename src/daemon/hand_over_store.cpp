#include "daemon/hand_over_store.h"

#include <cerrno>

#include "daemon/text_file.h"

namespace schaltix::daemon {

HandOverStore::HandOverStore(const std::string& directory)
    : file_(directory.empty() ? std::string() : directory + "/discovery.json") {}

std::string HandOverStore::load(bridge::Bridge& bridge) {
  written_ = bridge.handOversVersion();
  if (!file_.kept()) return "";
  const TextFile file = readTextFile(path());
  if (file.status == TextFile::Status::failed && file.error == ENOENT) return "";
  const std::string notKnown =
      "the discovery form last published is not known, every card is "
      "handed over again: " +
      path();
  if (file.status != TextFile::Status::read) return notKnown + " " + problem(file);
  if (const std::string why = bridge.restoreHandOvers(file.text); !why.empty())
    return notKnown + ": " + why;
  return "";
}

std::string HandOverStore::keep(const bridge::Bridge& bridge) {
  const std::uint64_t version = bridge.handOversVersion();
  if (!file_.kept() || version == written_) return "";
  // A failed write is tried again after the next hand-over, not before: kept or not, the next
  // start only hands over more than it needed.
  written_ = version;
  return file_.write(bridge.handOversText(), "the discovery hand-overs").said;
}

}  // namespace schaltix::daemon
