// Waiting for a modem line (carrier detect or DSR) before the port is used.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "serial/millisecond_clock.h"

namespace schaltix {

// Polls the modem status without pause until `line` (MS_RLSD_ON or MS_DSR_ON) is on or
// more than `limitMs` milliseconds have passed. False when the line stayed off or the
// modem status could not be read.
bool waitForLine(Platform& platform, MillisecondClock& clock, Handle port, std::uint32_t line,
                 std::uint32_t limitMs);

}  // namespace schaltix
