#include "serial/millisecond_clock.h"

namespace schaltix {

namespace {

// counts * 1000 / frequency truncated toward zero, in integers so that no reading loses a
// millisecond to rounding. Only the low 32 bits are kept, which unsigned arithmetic gives
// for free.
std::uint32_t countsToMilliseconds(std::int64_t counts, std::int64_t frequency) {
  const std::uint64_t wholeSeconds = static_cast<std::uint64_t>(counts / frequency);
  const std::uint64_t restMs = static_cast<std::uint64_t>(counts % frequency * 1000 / frequency);
  return static_cast<std::uint32_t>(wholeSeconds * 1000 + restMs);
}

}  // namespace

std::uint32_t MillisecondClock::now(Platform& platform) {
  if (source == Source::unchosen) {
    std::int64_t counts = 0;
    const bool counter = platform.queryPerformanceFrequency(counts) && counts > 0;
    frequency = counter ? counts : 0;
    source = counter ? Source::performanceCounter : Source::tickCount;
  }
  if (source == Source::tickCount) return platform.tickCount();
  std::int64_t counts = 0;
  platform.queryPerformanceCounter(counts);
  return countsToMilliseconds(counts, frequency);
}

}  // namespace schaltix
