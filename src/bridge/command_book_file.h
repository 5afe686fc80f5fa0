// The id book as a file, so that a repeat after a restart is answered, not done again: the
// ids with their answers and the wall-clock time each was taken, as JSON. The bridge's clock
// is a monotonic one that starts again with the process, so the times are carried over by
// their age. Pure: the daemon reads and writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_book.h"

namespace schaltix::bridge {

// The times now, on the bridge's clock and on the wall clock, both in ms.
struct Now {
  std::int64_t clockMs = 0;
  std::int64_t wallMs = 0;
};

std::string encodeIds(const std::vector<RememberedId>& ids, std::string_view bridgeId, Now now);

struct IdsRead {
  std::vector<RememberedId> ids;  // on the bridge's clock; those from the future left out
  std::string error;              // why nothing was taken: damaged, or another bridge's
};
IdsRead decodeIds(std::string_view text, std::string_view bridgeId, Now now);

}  // namespace schaltix::bridge
