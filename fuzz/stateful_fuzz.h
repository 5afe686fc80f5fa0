// What the stateful fuzz targets stand on: a property that breaks says where before the
// abort, so that a found input explains itself, and the bridge's clock is the target's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridge/messages.h"

namespace schaltix::fuzz {

inline void require(bool holds, const char* file, int line) {
  if (holds) return;
  std::fprintf(stderr, "property at %s:%d broken\n", file, line);
  std::abort();
}

// A card's relays after it took the frame of `r`: the model's own, never the bridge's.
inline std::uint8_t relaysAfter(const bridge::CardRequest& r, std::uint8_t relays) {
  using bridge::CardAction;
  switch (r.action) {
    case CardAction::setRelays:
      return r.relays;
    case CardAction::switchOn:
    case CardAction::pulseOn:
      return static_cast<std::uint8_t>(relays | r.relays);
    case CardAction::switchOff:
    case CardAction::pulseOff:
      return static_cast<std::uint8_t>(relays & ~r.relays);
    case CardAction::toggleOnce:
      return static_cast<std::uint8_t>(relays ^ r.relays);
    default:
      return relays;
  }
}

class FuzzClock : public bridge::Clock {
 public:
  std::int64_t nowMs() override { return ms; }
  std::int64_t ms = 1'000'000;
};

}  // namespace schaltix::fuzz

#define REQUIRE(holds) ::schaltix::fuzz::require(holds, __FILE__, __LINE__)
