// The millisecond readings the line waits measure their limits with.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace schaltix {

// The source is chosen once, at the first reading: the performance counter when the
// system has one, else the tick count for good. Readings are whole milliseconds reduced
// to 32 bits, so the difference of two readings taken modulo 2^32 is the time between
// them, across a wrap too.
struct MillisecondClock {
  enum class Source { unchosen, performanceCounter, tickCount };

  Source source = Source::unchosen;
  std::int64_t frequency = 0;  // performance counts per second

  std::uint32_t now(Platform& platform);
};

}  // namespace schaltix
