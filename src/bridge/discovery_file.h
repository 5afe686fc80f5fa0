// What the state directory keeps of this bridge's Home Assistant discovery between runs: the
// form it published, and the cards (0: the bridge) whose configs of the other form it cleared
// with a hand-over. A run that finds the same bridge, prefix and form there hands over only the
// cards not listed; anything else (no file, another form, a file that does not read) is not
// known, and every card is handed over as it first goes out.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

#include "bridge/bridge_config.h"

namespace schaltix::bridge {

std::string encodeHandOvers(const BridgeConfig& config, const std::bitset<256>& done);

struct HandOversRead {
  std::bitset<256> done;  // none unless the file is of this bridge, prefix and form
  std::string error;      // the file does not read
};
HandOversRead decodeHandOvers(std::string_view text, const BridgeConfig& config);

}  // namespace schaltix::bridge
