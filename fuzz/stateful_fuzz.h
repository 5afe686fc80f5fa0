// What the stateful fuzz targets stand on: a property that breaks says where before the
// abort, so that a found input explains itself, and the bridge's clock is the target's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridge/messages.h"

namespace schaltix::fuzz {

inline void require(bool holds, const char* file, int line) {
  if (holds) return;
  std::fprintf(stderr, "property at %s:%d broken\n", file, line);
  std::abort();
}

class FuzzClock : public bridge::Clock {
 public:
  std::int64_t nowMs() override { return ms; }
  std::int64_t ms = 1'000'000;
};

}  // namespace schaltix::fuzz

#define REQUIRE(holds) ::schaltix::fuzz::require(holds, __FILE__, __LINE__)
