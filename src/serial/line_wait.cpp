#include "serial/line_wait.h"

namespace schaltix {

bool waitForLine(Platform& platform, MillisecondClock& clock, Handle port, std::uint32_t line,
                 std::uint32_t limitMs) {
  const std::uint32_t start = clock.now(platform);
  for (;;) {
    std::uint32_t modemStatus = 0;
    if (!platform.getCommModemStatus(port, modemStatus)) return false;
    const bool on = (modemStatus & line) != 0;
    // The last poll counts even when it came in after the limit.
    const std::uint32_t elapsed = clock.now(platform) - start;
    if (on || elapsed > limitMs) return on;
  }
}

}  // namespace schaltix
