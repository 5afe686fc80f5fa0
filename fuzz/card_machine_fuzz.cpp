// The card actions' machines meet whatever a line brings: any bytes in pieces of any size, at
// any moment, failures between them. Whatever comes, a machine asks only for what it may (a
// read of one to four bytes, a deadline never in the past), ends once its waits have run
// out, and ends with a result that holds together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "card/action_machine.h"

using namespace schaltix;
using namespace schaltix::card;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The input, a byte at a time; zeros once it has run out.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool empty() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  ActionRequest request;
  request.action = static_cast<ActionKind>(in.next() % 10);
  request.card = in.next() % 4;
  request.relays = in.next();
  const std::uint32_t inactivityMs = 1 + in.next() % 50;
  const std::uint32_t answerDelayMs = in.next() % 4 == 0 ? in.next() * 4 : 0;
  ActionMachine machine(request, inactivityMs, answerDelayMs);
  std::int64_t now = 1000;
  // Each step either does what the machine asks, or, once the input has run out, lets every
  // wait run out: a machine must then end within a bound.
  for (int steps = 0; steps < 200000; ++steps) {
    const LineStep step = machine.step();
    if (step.need == Need::finished) {
      const ActionResult& result = machine.result();
      check(result.tries >= 0 && result.tries <= kTries);
      check(result.outcome != Outcome::confirmed || result.detail.empty());
      check(result.outcome == Outcome::confirmed || !result.detail.empty());
      check(result.outcome != Outcome::lineFailed || failed(result.portError));
      check(result.cards.size() <= 255);
      return 0;
    }
    const std::uint8_t what = in.next();
    PortError error;
    if (!in.empty() && what == 0xFF) error.status = PortStatus::ioFailed;
    if (step.need != Need::read) {
      check(step.need == Need::purge || step.need == Need::write);
      machine.portDone(error, now);
      continue;
    }
    check(step.atMost >= 1 && step.atMost <= 4);
    check(step.deadlineMs >= now);
    if (failed(error)) {
      machine.readDone(error, {}, now);
      continue;
    }
    const std::size_t count = in.empty() ? 0 : what % (step.atMost + 1);
    if (count == 0) {
      now = std::max(now, step.deadlineMs);
      machine.readDone({}, {}, now);
      continue;
    }
    char bytes[4];
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(in.next());
    now += in.next() % 3;
    machine.readDone({}, std::string_view(bytes, count), now);
  }
  check(false);  // no end in sight
  return 0;
}
