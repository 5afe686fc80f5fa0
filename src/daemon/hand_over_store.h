// Where the bridge keeps, between runs, which discovery form it published and which cards it
// handed over to it (bridge/discovery_file.h): a file in the state directory beside the id
// book, read at start and written whenever a hand-over was done. Without a state directory,
// every start hands every card over again.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge.h"
#include "daemon/state_file.h"

namespace schaltix::daemon {

class HandOverStore {
 public:
  // `directory` empty: nothing is kept.
  explicit HandOverStore(const std::string& directory);

  // What an earlier run handed over, into the bridge; what to log about it (empty for nothing).
  std::string load(bridge::Bridge& bridge);
  // After each turn: written if a hand-over was done since. What went wrong, once, to log.
  std::string keep(const bridge::Bridge& bridge);
  const std::string& path() const { return file_.path(); }

 private:
  StateFile file_;
  std::uint64_t written_ = 0;
};

}  // namespace schaltix::daemon
