// What the relay rules remember while the bridge runs, per card that carries any: its groups
// and their pause, when each relay last went off (for the pause), and when each limited relay
// was first seen on (for its limit). Everything here is learnt from what the cards confirmed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "bridge/relay_rules.h"
#include "bridge/relay_rules_interlock.h"
#include "bridge/relay_rules_limits.h"

namespace schaltix::bridge {

struct CardGuard {
  std::vector<std::uint8_t> groups;  // as masks of relay bits
  std::int64_t pauseMs = kDefaultInterlockPauseMs;
  OffTimes offAt;
  OnLimits limits;
  std::optional<std::uint8_t> lastSeen;  // what the card last confirmed
};

// A relay whose time is up.
struct LimitDue {
  std::uint8_t card = 0;
  std::uint8_t relays = 0;
};

class RuleKeeper {
 public:
  explicit RuleKeeper(const std::map<int, CardRules>& rules = {});

  // None for a card without rules.
  const CardGuard* find(std::uint8_t card) const;
  bool interlocked(std::uint8_t card) const;
  // Whether `relays` (as a mask) touches any group of `card`.
  bool inGroup(std::uint8_t card, std::uint8_t relays) const;

  // The card confirmed `relays` at `nowMs`. A relay that went off unseen is taken to have
  // gone off now: its group's pause runs from here.
  void seen(std::uint8_t card, std::uint8_t relays, std::int64_t nowMs);
  // The card may have been switched where the bridge could not see (at the start, a lent run,
  // a setup after a power cut, the line lost): at the next read every relay that is off is
  // taken to have just gone off.
  void unseen(std::uint8_t card);
  void unseenAll();

  // The earliest limit among the cards `writable` lets through.
  template <typename Writable>
  std::optional<std::int64_t> nextLimit(const Writable& writable) const {
    std::optional<std::int64_t> next;
    for (const auto& [card, g] : guards_) {
      if (!writable(card)) continue;
      const std::optional<std::int64_t> at = g.limits.nextDeadline();
      if (at && (!next || *at < *next)) next = at;
    }
    return next;
  }
  template <typename Writable>
  std::optional<LimitDue> dueLimit(std::int64_t nowMs, const Writable& writable) const {
    for (const auto& [card, g] : guards_) {
      if (!writable(card)) continue;
      if (const std::uint8_t relays = g.limits.due(nowMs); relays != 0)
        return LimitDue{card, relays};
    }
    return std::nullopt;
  }
  // An action that was not confirmed may have switched `relays` on, even for a moment (an
  // unconfirmed pulse is switched off again): once a read shows them off, their group's pause
  // runs from there.
  void maybeOn(std::uint8_t card, std::uint8_t relays);
  // When `card`'s limited relays were first seen on; after a power cut's restore, `relays`
  // take those times back.
  OnSince onSince(std::uint8_t card) const;
  void resumeLimits(std::uint8_t card, std::uint8_t relays, const OnSince& before);
  // A pulse of `relays` on `card` for `askedMs`, cut at the shortest limit among them.
  std::uint32_t pulseMs(std::uint8_t card, std::uint8_t relays, std::uint32_t askedMs) const;

 private:
  std::map<std::uint8_t, CardGuard> guards_;
};

}  // namespace schaltix::bridge
