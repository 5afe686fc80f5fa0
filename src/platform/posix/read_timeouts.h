// How Windows bounds a ReadFile on a COM port by the port's read timeouts, for the binding
// that has to do the waiting itself.
#pragma once

#include <cstdint>

#include "platform/win32_types.h"

namespace schaltix {

struct ReadWait {
  bool done = false;  // the read returns now with what it has
  int ms = -1;        // otherwise how long to wait for the next byte; -1 without bound
};

// For a read of `count` bytes that has `got` of them after `elapsedMs`.
ReadWait nextReadWait(const win::CommTimeouts& timeouts, std::uint32_t count, std::uint32_t got,
                      std::int64_t elapsedMs);

}  // namespace schaltix
