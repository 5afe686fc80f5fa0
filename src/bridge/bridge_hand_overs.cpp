// The discovery hand-overs across a restart: the bridge's side of discovery_file.h.
#include "bridge/bridge.h"
#include "bridge/discovery_file.h"

namespace schaltix::bridge {

std::string Bridge::handOversText() const {
  return encodeHandOvers(config_, out_.handOvers().done());
}

std::string Bridge::restoreHandOvers(std::string_view text) {
  const HandOversRead read = decodeHandOvers(text, config_);
  if (read.error.empty()) out_.handOvers().restore(read.done);
  return read.error;
}

}  // namespace schaltix::bridge
