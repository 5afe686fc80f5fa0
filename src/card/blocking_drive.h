// A card machine driven to its end on a port by a caller that waits on nothing else: each read
// blocks until something comes or the machine's deadline. The driver keeps the machine's
// clock itself, moved on by the waits that ran out, so that each read waits exactly what the
// machine left of its wait; the port learns the ring's answer delay from the machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "card/line_step.h"
#include "platform/port.h"

namespace schaltix::card {

template <typename Machine>
void driveBlocking(Port& port, Machine& machine) {
  std::int64_t nowMs = 0;
  char buffer[4];
  for (;;) {
    const LineStep step = machine.step();
    switch (step.need) {
      case Need::purge:
        machine.portDone(port.purgeInput(), nowMs);
        break;
      case Need::write:
        machine.portDone(port.write(frameText(step)), nowMs);
        break;
      case Need::read: {
        const auto waitMs =
            static_cast<std::uint32_t>(std::max<std::int64_t>(step.deadlineMs - nowMs, 0));
        const PortRead got = port.read(buffer, std::min(step.atMost, sizeof buffer), waitMs);
        if (!failed(got.error) && got.count == 0) nowMs = std::max(nowMs, step.deadlineMs);
        machine.readDone(got.error, std::string_view(buffer, got.count), nowMs);
        break;
      }
      case Need::finished:
        port.setAnswerDelayMs(machine.answerDelayMs());
        return;
    }
  }
}

}  // namespace schaltix::card
