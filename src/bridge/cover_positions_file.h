// The covers' positions as a file in the state directory, so that a cover at rest is known
// after a restart without a full travel. Pure: the daemon reads and writes the file. A file
// that cannot be read as one of this bridge's is taken as no position at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/cover_keeper.h"

namespace schaltix::bridge {

std::string encodeCoverPositions(const std::vector<CoverPosition>& positions,
                                 std::string_view bridgeId);

struct CoverPositionsRead {
  std::vector<CoverPosition> positions;  // the unknown ones left out
  std::string error;                     // why nothing was taken
};
CoverPositionsRead decodeCoverPositions(std::string_view text, std::string_view bridgeId);

}  // namespace schaltix::bridge
