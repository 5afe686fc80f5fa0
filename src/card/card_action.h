// One card action as every program that drives a ring names it: what the card library runs,
// what the bridge schedules and what the daemon's loop drives on the port.
#pragma once

#include <cstdint>

namespace schaltix::card {

enum class ActionKind {
  setUpRing,
  readRelays,
  setRelays,
  switchOn,
  switchOff,
  toggleOnce,
  pulseOn,
  pulseOff,
  readOptions,
  setOptions,  // `relays` holds the option byte
};

struct ActionRequest {
  ActionKind action = ActionKind::readRelays;
  std::uint8_t card = 0;        // 0: every card (a broadcast), and for the ring's setup
  std::uint8_t relays = 0;      // the relays' bits, or the byte for setRelays
  std::uint32_t timeoutMs = 0;  // the wait for each answer; 0: the caller's own
};

inline bool operator==(const ActionRequest& a, const ActionRequest& b) {
  return a.action == b.action && a.card == b.card && a.relays == b.relays &&
         a.timeoutMs == b.timeoutMs;
}

}  // namespace schaltix::card
