// Pulses and their ends. A pulse's end is part of the command the user gave: it is written
// when due, tried again when the card did not confirm it, kept across a short loss of the line
// (then written only once the card was read and still holds the relay on), and written at
// once when the bridge stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bridge/messages.h"

namespace schaltix::bridge {

// How often a pulse's end is tried when the card did not confirm it.
constexpr int kPulseEndTries = 3;

struct Pulse {
  std::uint8_t card = 0;
  std::uint8_t relay = 0;  // its bit
  bool restoreOn = false;  // the state it ends in
  std::int64_t dueMs = 0;
  bool ending = false;       // its end was tried and not confirmed
  bool running = false;      // its end is the action out now
  bool unverified = false;   // the line was lost since: the card is read before the end
  bool lineWasLost = false;  // its end may come late
  int tries = 0;
  std::uint64_t owner = 0;  // a local request's token; 0: the bridge's own
};

int relayNumber(std::uint8_t bit);

class Pulses {
 public:
  bool empty() const { return pulses_.empty(); }
  const std::vector<Pulse>& all() const { return pulses_; }

  void add(std::uint8_t card, std::uint8_t bits, bool restoreOn, std::int64_t dueMs,
           bool unverified, std::uint64_t owner = 0);
  // Whether a pulse of `owner` still waits for its end, and its end made due now.
  bool owns(std::uint64_t owner) const;
  void endNow(std::uint64_t owner, std::int64_t now);
  // A later command on these relays takes them over.
  void drop(std::uint8_t card, std::uint8_t bits);

  // The end to write now, the pulses it ends marked running. `stopping`: every end is due.
  // `waitsForRead`: the card's state is in doubt, so a failed end waits for its read.
  std::optional<CardRequest> startDue(std::int64_t now, bool stopping,
                                      const std::function<bool(std::uint8_t)>& waitsForRead);
  std::optional<std::int64_t> nextDue(const std::function<bool(std::uint8_t)>& waitsForRead) const;

  // The end out now was confirmed: the pulses it ended, for the caller to tell about.
  std::vector<Pulse> endConfirmed();
  // The end out now was not confirmed: each is tried again, or given up after its tries.
  // The given up ones are returned; `tried` holds the ones tried again.
  std::vector<Pulse> endFailed(std::vector<Pulse>& tried);

  // The card was read and holds `relays`. Pulses that show ended are over (returned: those
  // whose end nobody wrote, e.g. after a power cut); pulses that were in doubt since a lost
  // line and whose relay still holds their state are due again.
  std::vector<Pulse> cardRead(std::uint8_t card, std::uint8_t relays);

  // The line is gone. Ends that would switch a relay on are cut (returned); the others wait
  // for the line and a read of their card.
  std::vector<Pulse> lineLost();
  // Pulses matching `which` are taken out and returned.
  std::vector<Pulse> takeIf(const std::function<bool(const Pulse&)>& which);

 private:
  std::vector<Pulse> pulses_;
};

}  // namespace schaltix::bridge
