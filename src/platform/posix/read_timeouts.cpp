#include "platform/posix/read_timeouts.h"

#include <algorithm>
#include <limits>

namespace schaltix {

using namespace win;

ReadWait nextReadWait(const CommTimeouts& timeouts, std::uint32_t count, std::uint32_t got,
                      std::int64_t elapsedMs) {
  if (got >= count) return {true, 0};
  const bool anyInterval = timeouts.ReadIntervalTimeout == MAXDWORD;
  // MAXDWORD, 0, 0: whatever has arrived, at once.
  if (anyInterval && timeouts.ReadTotalTimeoutMultiplier == 0 &&
      timeouts.ReadTotalTimeoutConstant == 0)
    return {got != 0, 0};
  // MAXDWORD, MAXDWORD, n: the first byte ends the read; none within n ms, nothing.
  if (anyInterval && timeouts.ReadTotalTimeoutMultiplier == MAXDWORD &&
      timeouts.ReadTotalTimeoutConstant != 0 && timeouts.ReadTotalTimeoutConstant != MAXDWORD) {
    if (got != 0) return {true, 0};
    const std::int64_t left = std::int64_t{timeouts.ReadTotalTimeoutConstant} - elapsedMs;
    return left <= 0 ? ReadWait{true, 0} : ReadWait{false, static_cast<int>(left)};
  }

  std::int64_t wait = -1;
  const std::int64_t total =
      std::int64_t{timeouts.ReadTotalTimeoutMultiplier} * count + timeouts.ReadTotalTimeoutConstant;
  if (total != 0) {
    wait = total - elapsedMs;
    if (wait <= 0) return {true, 0};
  }
  // The interval runs between bytes, so only once the first has come.
  if (got != 0 && timeouts.ReadIntervalTimeout != 0) {
    const std::int64_t interval = timeouts.ReadIntervalTimeout;
    wait = wait < 0 ? interval : std::min(wait, interval);
  }
  constexpr std::int64_t kLongest = std::numeric_limits<int>::max();
  return {false, static_cast<int>(std::min(wait, kLongest))};
}

}  // namespace schaltix
