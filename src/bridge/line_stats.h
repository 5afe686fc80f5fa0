// The line's figures for bridge/stats: card actions run, frames sent beyond the first, and
// the median time of the last actions, as the bridge's clock measured them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace schaltix::bridge {

constexpr std::size_t kAnswerTimesKept = 256;

class LineStats {
 public:
  void record(std::int64_t durationMs, int tries);
  std::uint64_t exchanges() const { return exchanges_; }
  std::uint64_t retries() const { return retries_; }
  // 0 before any action.
  double medianMs() const;

 private:
  std::uint64_t exchanges_ = 0;
  std::uint64_t retries_ = 0;
  std::array<std::int64_t, kAnswerTimesKept> times_{};
  std::size_t kept_ = 0;
  std::size_t next_ = 0;
};

}  // namespace schaltix::bridge
