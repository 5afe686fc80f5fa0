// Where the covers' positions are kept between runs: a file in the state directory beside
// the ids, read at start and written whenever a cover comes to rest or loses its position, and
// at the stop. A missing, damaged or foreign file leaves every position unknown.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge.h"
#include "daemon/state_file.h"

namespace schaltix::daemon {

class CoverStore {
 public:
  // `directory` empty, or a config without covers: nothing is kept.
  CoverStore(const std::string& directory, std::string bridgeId, bool covers);

  // The positions of the last run into the bridge; what to log about it (empty for nothing).
  std::string load(bridge::Bridge& bridge);
  // After each turn: written when the positions changed, or at the stop (`force`). What went
  // wrong, once until a write works again, to log.
  std::string keep(const bridge::Bridge& bridge, bool force = false);
  const std::string& path() const { return file_.path(); }

 private:
  StateFile file_;
  std::string bridgeId_;
  std::uint64_t written_ = 0;
  bool everWritten_ = false;
};

}  // namespace schaltix::daemon
