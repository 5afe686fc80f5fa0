#include "daemon/id_store.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "bridge/command_book_file.h"
#include "daemon/text_file.h"

namespace schaltix::daemon {

namespace {

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IdStore::IdStore(std::string directory, std::string bridgeId)
    : file_(directory.empty() ? std::string() : directory + "/ids.json"),
      bridgeId_(std::move(bridgeId)) {}

std::string IdStore::load(bridge::Bridge& bridge, std::int64_t nowMs) {
  if (!file_.kept()) return "";
  const TextFile file = readTextFile(path());
  if (file.status == TextFile::Status::failed && file.error == ENOENT) return "";
  if (file.status != TextFile::Status::read)
    return "the ids of the last run are not taken: " + path() + " " + problem(file);
  const bridge::IdsRead read = bridge::decodeIds(file.text, bridgeId_, {nowMs, wallMs()});
  if (!read.error.empty())
    return "the ids of the last run are not taken: " + path() + ": " + read.error;
  bridge.restoreIds(read.ids);
  written_ = bridge.idsVersion();
  return "";
}

std::string IdStore::keep(const bridge::Bridge& bridge, std::int64_t nowMs, bool force) {
  if (!file_.kept()) return "";
  if (bridge.idsVersion() == written_) {
    pending_ = false;
    return "";
  }
  pending_ = true;
  if (!force && nowMs < lastWriteMs_ + kIdsWriteEveryMs) {
    nextWriteMs_ = lastWriteMs_ + kIdsWriteEveryMs;
    return "";
  }
  const std::uint64_t version = bridge.idsVersion();
  const StateFile::Written w = file_.write(
      bridge::encodeIds(bridge.rememberedIds(), bridgeId_, {nowMs, wallMs()}), "the ids");
  lastWriteMs_ = nowMs;
  nextWriteMs_ = nowMs + kIdsWriteEveryMs;
  // A failed write is tried again a second later.
  if (!w.done) return w.said;
  written_ = version;
  pending_ = false;
  return "";
}

std::string stateDirectory(const std::string& option, const char* environment) {
  if (!option.empty()) return option;
  if (environment == nullptr) return "";
  const std::string paths = environment;
  return paths.substr(0, paths.find(':'));
}

}  // namespace schaltix::daemon
