// Where the bridge's id book is kept between runs: a file in the state directory, read at
// start and written whenever an answer is remembered, at most once a second, and at the stop.
// Each write goes to a file beside it first and is renamed over the old one, so that a crash
// or a power cut leaves the one or the other, never half of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "daemon/state_file.h"

namespace schaltix::daemon {

constexpr std::int64_t kIdsWriteEveryMs = 1000;

class IdStore {
 public:
  // `directory` empty: nothing is kept, as without a state directory.
  IdStore(std::string directory, std::string bridgeId);

  // The ids of the last run into the bridge; what to log about it (empty for nothing).
  std::string load(bridge::Bridge& bridge, std::int64_t nowMs);
  // After each turn: written if the book changed and a second has passed since the last
  // write; `force` at the stop. What went wrong, once per kind of failure, to log.
  std::string keep(const bridge::Bridge& bridge, std::int64_t nowMs, bool force = false);
  // When keep() wants to be called again; none while nothing waits to be written.
  std::optional<std::int64_t> nextWrite() const { return pending_ ? nextWriteMs_ : std::nullopt; }
  const std::string& path() const { return file_.path(); }

 private:
  StateFile file_;
  std::string bridgeId_;
  std::uint64_t written_ = 0;
  bool pending_ = false;
  std::optional<std::int64_t> nextWriteMs_;
  std::int64_t lastWriteMs_ = 0;
};

// The state directory: --state-dir, else the service manager's STATE_DIRECTORY (its first
// path), else none.
std::string stateDirectory(const std::string& option, const char* environment);

}  // namespace schaltix::daemon
