// Time limits: a relay with a limit goes off that long after the bridge first saw it on,
// whoever switched it on (a command, a pulse, a lent run seen at the next read, or found on at
// the start). OnLimits keeps, for one card, when each limited relay was first seen on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace schaltix::bridge {

// When each relay with a limit was first seen on; none: off, or no limit.
using OnSince = std::array<std::optional<std::int64_t>, 8>;

class OnLimits {
 public:
  // relay 1-8 -> its limit in ms; relays without one are never due.
  explicit OnLimits(std::map<int, std::int64_t> limitsMs = {});

  // The card confirmed `relays` at `nowMs`: a relay seen on for the first time starts its
  // time, one seen off forgets it. While nothing is confirmed (the line lost), the times run
  // on: a relay still on when it is read again was on all along.
  void seen(std::uint8_t relays, std::int64_t nowMs);
  // When the first limited relay is due; none: none is on.
  std::optional<std::int64_t> nextDeadline() const;
  // The relays whose time is up at `nowMs`.
  std::uint8_t due(std::int64_t nowMs) const;
  // A pulse that switches `relays` on for `askedMs`: as long, or cut at the shortest limit
  // among them.
  std::int64_t pulseMs(std::uint8_t relays, std::int64_t askedMs) const;
  std::optional<std::int64_t> limitMs(int relay) const;
  const OnSince& onSince() const { return onSince_; }
  // Relays switched back on after a power cut keep the time they were first seen on before.
  void resume(std::uint8_t relays, const OnSince& before);

 private:
  std::map<int, std::int64_t> limitsMs_;
  OnSince onSince_;
};

}  // namespace schaltix::bridge
