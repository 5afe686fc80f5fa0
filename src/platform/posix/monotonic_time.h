// The system's monotonic clock, which no change of the wall clock moves: what every wait of the
// POSIX binding measures itself by.
#pragma once

#include <time.h>

#include <cstdint>

namespace schaltix {

inline std::int64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

inline std::int64_t monotonicMs() { return monotonicMicroseconds() / 1000; }

}  // namespace schaltix
