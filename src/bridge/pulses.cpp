/*
 * Keeps at most one pulse for each relay of a card, in a list, and moves it along by flags.
 * startDue marks the pulses that its request ends as running, and endConfirmed, endFailed or
 * lineLost settles that mark. The mark does not say which request it belongs to, so one of these
 * must come before startDue is called again. cardRead then resolves pulses left in doubt.
 */
#include "bridge/pulses.h"

#include <algorithm>

namespace schaltix::bridge {

// Takes exactly one bit: 4 gives 3, while 0 or several bits, such as 5, give 0.
int relayNumber(std::uint8_t bit) {
  for (int relay = 1; relay <= 8; ++relay)
    if (bit == (1u << (relay - 1))) return relay;
  return 0;
}

void Pulses::add(std::uint8_t card, std::uint8_t bits, bool restoreOn, std::int64_t dueMs,
                 bool unverified, std::uint64_t owner) {
  for (int relay = 1; relay <= 8; ++relay) {
    const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
    if ((bits & bit) == 0) continue;
    // Otherwise the older pulse's end would still come at its own time and cut the new pulse
    // short.
    drop(card, bit);
    Pulse p;
    p.card = card;
    p.relay = bit;
    p.restoreOn = restoreOn;
    p.dueMs = dueMs;
    p.unverified = unverified;
    p.owner = owner;
    pulses_.push_back(p);
  }
}

bool Pulses::owns(std::uint64_t owner) const {
  return std::any_of(pulses_.begin(), pulses_.end(),
                     [owner](const Pulse& p) { return p.owner == owner; });
}

void Pulses::endNow(std::uint64_t owner, std::int64_t now) {
  for (Pulse& p : pulses_)
    if (p.owner == owner) p.dueMs = std::min(p.dueMs, now);
}

void Pulses::drop(std::uint8_t card, std::uint8_t bits) {
  takeIf([&](const Pulse& p) { return p.card == card && (p.relay & bits) != 0; });
}

namespace {

bool eligible(const Pulse& p, std::int64_t now, bool stopping,
              const std::function<bool(std::uint8_t)>& waitsForRead) {
  if (p.running) return false;
  // Stopping overrides the due time and both waits for a read, but does not repeat an end already
  // out.
  if (stopping) return true;
  return p.dueMs <= now && !p.unverified && !(p.ending && waitsForRead(p.card));
}

}  // namespace

std::optional<CardRequest> Pulses::startDue(std::int64_t now, bool stopping,
                                            const std::function<bool(std::uint8_t)>& waitsForRead) {
  const auto due = std::find_if(pulses_.begin(), pulses_.end(), [&](const Pulse& p) {
    return eligible(p, now, stopping, waitsForRead);
  });
  if (due == pulses_.end()) return std::nullopt;
  const std::uint8_t card = due->card;
  const bool restoreOn = due->restoreOn;
  std::uint8_t bits = 0;
  // The first eligible pulse sets the card and the direction, and others that share both join it:
  // relays 1 and 4 due together go out as bits 9.
  for (Pulse& p : pulses_) {
    if (p.card == card && p.restoreOn == restoreOn && eligible(p, now, stopping, waitsForRead)) {
      p.running = true;
      bits = static_cast<std::uint8_t>(bits | p.relay);
    }
  }
  return CardRequest{restoreOn ? CardAction::switchOn : CardAction::pulseOff, card, bits};
}

std::optional<std::int64_t> Pulses::nextDue(
    const std::function<bool(std::uint8_t)>& waitsForRead) const {
  std::optional<std::int64_t> next;
  for (const Pulse& p : pulses_) {
    // Left out because the passing of time alone does not make startDue take them.
    if (p.running || p.unverified || (p.ending && waitsForRead(p.card))) continue;
    if (!next || p.dueMs < *next) next = p.dueMs;
  }
  return next;
}

std::vector<Pulse> Pulses::endConfirmed() {
  return takeIf([](const Pulse& p) { return p.running; });
}

std::vector<Pulse> Pulses::endFailed(std::vector<Pulse>& tried) {
  std::vector<Pulse> givenUp;
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (!it->running) {
      ++it;
      continue;
    }
    it->running = false;
    it->ending = true;
    ++it->tries;
    // With three tries, the first two failures go to `tried` and the third gives up.
    if (it->tries >= kPulseEndTries) {
      givenUp.push_back(*it);
      it = pulses_.erase(it);
    } else {
      tried.push_back(*it);
      ++it;
    }
  }
  return givenUp;
}

std::vector<Pulse> Pulses::cardRead(std::uint8_t card, std::uint8_t relays) {
  std::vector<Pulse> over = takeIf([&](const Pulse& p) {
    return p.card == card && !p.running && (p.ending || p.unverified) &&
           ((relays & p.relay) != 0) == p.restoreOn;
  });
  // Cleared only now, since the test above needs the flag to find the pulses in doubt.
  for (Pulse& p : pulses_)
    if (p.card == card) p.unverified = false;
  return over;
}

std::vector<Pulse> Pulses::lineLost() {
  for (Pulse& p : pulses_) {
    // An end that was out goes back to waiting, and the loss does not count as a try.
    p.running = false;
    p.unverified = true;
    p.lineWasLost = true;
  }
  return takeIf([](const Pulse& p) { return p.restoreOn; });
}

std::vector<Pulse> Pulses::takeIf(const std::function<bool(const Pulse&)>& which) {
  std::vector<Pulse> taken;
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (which(*it)) {
      taken.push_back(*it);
      it = pulses_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace schaltix::bridge
