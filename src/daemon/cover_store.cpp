#include "daemon/cover_store.h"

#include <cerrno>
#include <utility>

#include "bridge/cover_positions_file.h"
#include "daemon/text_file.h"

namespace schaltix::daemon {

CoverStore::CoverStore(const std::string& directory, std::string bridgeId, bool covers)
    : path_(directory.empty() || !covers ? std::string() : directory + "/covers.txt"),
      bridgeId_(std::move(bridgeId)) {}

std::string CoverStore::load(bridge::Bridge& bridge) {
  if (path_.empty()) return "";
  written_ = bridge.coversVersion();
  const TextFile file = readTextFile(path_);
  if (file.status == TextFile::Status::failed && file.error == ENOENT) return "";
  const bridge::CoverPositionsRead read = file.status == TextFile::Status::read
                                              ? bridge::decodeCoverPositions(file.text, bridgeId_)
                                              : bridge::CoverPositionsRead{{}, problem(file)};
  if (!read.error.empty())
    return "the covers' positions of the last run are not taken: " + path_ + ": " + read.error;
  bridge.restoreCovers(read.positions);
  return "";
}

std::string CoverStore::keep(const bridge::Bridge& bridge, bool force) {
  if (path_.empty()) return "";
  const std::uint64_t version = bridge.coversVersion();
  if (version == written_ && (!force || everWritten_)) return "";
  const std::string why = writeTextFileAtomically(
      path_, bridge::encodeCoverPositions(bridge.coverPositions(), bridgeId_));
  if (!why.empty()) {
    if (why == lastProblem_) return "";
    lastProblem_ = why;
    return "cannot keep the covers' positions in " + path_ + ": " + why;
  }
  lastProblem_.clear();
  written_ = version;
  everWritten_ = true;
  return "";
}

}  // namespace schaltix::daemon
