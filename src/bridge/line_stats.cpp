/*
 * Each action overwrites the oldest of the last 256 times, and the median is worked out from a
 * sorted copy when asked for.
 */
#include "bridge/line_stats.h"

#include <algorithm>
#include <vector>

namespace schaltix::bridge {

void LineStats::record(std::int64_t durationMs, int tries) {
  ++exchanges_;
  if (tries > 1) retries_ += static_cast<std::uint64_t>(tries - 1);
  times_[next_] = std::max<std::int64_t>(durationMs, 0);
  next_ = (next_ + 1) % times_.size();
  kept_ = std::min(kept_ + 1, times_.size());
}

double LineStats::medianMs() const {
  if (kept_ == 0) return 0;
  // Until the array has filled, the slots from kept_ on hold zeros that would pull the median
  // down.
  std::vector<std::int64_t> sorted(times_.begin(), times_.begin() + static_cast<long>(kept_));
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = kept_ / 2;
  if (kept_ % 2 == 1) return static_cast<double>(sorted[mid]);
  return (static_cast<double>(sorted[mid - 1]) + static_cast<double>(sorted[mid])) / 2;
}

}  // namespace schaltix::bridge
