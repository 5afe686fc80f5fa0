// Every pause of the run. Long waits can be cut short by a key press on a console, so a
// person who started the program from one need not sit out the full time.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "relay/pause.h"

namespace schaltix {

void delay(Platform& platform, std::uint32_t ms);

// Whether a key that yields a character or an extended key was pressed on the console
// (or the console is closing) since the previous check. Drains the console input queue.
bool keyPressed(Platform& platform);

// The exchange's waits, made as every other wait of the run.
class Delay final : public Pause {
 public:
  explicit Delay(Platform& platform) : platform_(platform) {}
  void wait(std::uint32_t ms) override { delay(platform_, ms); }

 private:
  Platform& platform_;
};

}  // namespace schaltix
