#include "daemon/cover_store.h"

#include <cerrno>
#include <utility>

#include "bridge/cover_positions_file.h"
#include "daemon/text_file.h"

namespace schaltix::daemon {

CoverStore::CoverStore(const std::string& directory, std::string bridgeId, bool covers)
    : file_(directory.empty() || !covers ? std::string() : directory + "/covers.txt"),
      bridgeId_(std::move(bridgeId)) {}

std::string CoverStore::load(bridge::Bridge& bridge) {
  if (!file_.kept()) return "";
  written_ = bridge.coversVersion();
  const TextFile file = readTextFile(path());
  if (file.status == TextFile::Status::failed && file.error == ENOENT) return "";
  const bridge::CoverPositionsRead read = file.status == TextFile::Status::read
                                              ? bridge::decodeCoverPositions(file.text, bridgeId_)
                                              : bridge::CoverPositionsRead{{}, problem(file)};
  if (!read.error.empty())
    return "the covers' positions of the last run are not taken: " + path() + ": " + read.error;
  bridge.restoreCovers(read.positions);
  return "";
}

std::string CoverStore::keep(const bridge::Bridge& bridge, bool force) {
  if (!file_.kept()) return "";
  const std::uint64_t version = bridge.coversVersion();
  if (version == written_ && (!force || everWritten_)) return "";
  const StateFile::Written w = file_.write(
      bridge::encodeCoverPositions(bridge.coverPositions(), bridgeId_), "the covers' positions");
  if (!w.done) return w.said;
  written_ = version;
  everWritten_ = true;
  return "";
}

}  // namespace schaltix::daemon
