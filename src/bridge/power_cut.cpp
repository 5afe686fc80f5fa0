#include "bridge/power_cut.h"

namespace schaltix::bridge {

std::uint8_t restorableAt(const CardRules& rules, std::uint8_t confirmedBefore,
                          std::uint8_t pulsing, const OnSince& onSince, std::int64_t nowMs) {
  std::uint8_t relays = restoreAfterPowerCut(rules, confirmedBefore, pulsing);
  for (const auto& [relay, limitMs] : rules.maxOnMs) {
    if (relay < 1 || relay > 8) continue;
    const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
    const std::optional<std::int64_t>& since = onSince[static_cast<std::size_t>(relay - 1)];
    // On since unknown is on too long already: the cut does not give a heater a new hour.
    if (!since || *since + limitMs <= nowMs) relays &= static_cast<std::uint8_t>(~bit);
  }
  return relays;
}

PowerCutWatch::PowerCutWatch(const std::map<int, CardRules>& rules) {
  for (const auto& [card, r] : rules)
    if (card >= 1 && card <= 255 && r.afterPowerCut == AfterPowerCut::restore)
      watches_[static_cast<std::uint8_t>(card)].rules = r;
}

void PowerCutWatch::confirmed(std::uint8_t card, std::uint8_t relays, std::uint8_t pulsing,
                              const OnSince& onSince, std::int64_t nowMs) {
  const auto it = watches_.find(card);
  if (it == watches_.end()) return;
  Watch& w = it->second;
  // Seen all off again before its turn: still due. Anything on: someone switched it.
  if (w.stage == Stage::due && relays == 0) return;
  if (w.stage == Stage::armed) {
    w.pulsing |= pulsing;
    // Some relay on: the card kept its power, or someone switched it since.
    if (relays == 0) {
      w.restore = restorableAt(w.rules, w.before, w.pulsing, w.onSince, nowMs);
      if (w.restore != 0) {
        w.stage = Stage::due;
        return;
      }
    }
  }
  w.stage = Stage::watching;
  w.before = relays;
  w.pulsing = pulsing;
  w.onSince = onSince;
}

void PowerCutWatch::setUp(std::uint8_t card, std::uint8_t pulsing) {
  const auto it = watches_.find(card);
  if (it == watches_.end()) return;
  Watch& w = it->second;
  w.pulsing |= pulsing;
  switch (w.stage) {
    case Stage::watching:
      w.stage =
          restoreAfterPowerCut(w.rules, w.before, w.pulsing) != 0 ? Stage::armed : Stage::unknown;
      break;
    case Stage::due:
      // Set up again before its turn came: the next read says again.
      w.stage = Stage::armed;
      break;
    case Stage::armed:
      break;
    case Stage::unknown:
    case Stage::asked:
      w.stage = Stage::unknown;
      break;
  }
}

void PowerCutWatch::asked(std::uint8_t card) {
  for (auto& [n, w] : watches_) {
    if (card != 0 && card != n) continue;
    w.stage = w.stage == Stage::watching ? Stage::asked : Stage::unknown;
  }
}

void PowerCutWatch::forget(std::uint8_t card) {
  for (auto& [n, w] : watches_)
    if (card == 0 || card == n) w.stage = Stage::unknown;
}

std::optional<PowerCutRestore> PowerCutWatch::takeDue() {
  for (auto& [card, w] : watches_) {
    if (w.stage != Stage::due) continue;
    w.stage = Stage::unknown;
    return PowerCutRestore{card, w.restore, w.onSince};
  }
  return std::nullopt;
}

}  // namespace schaltix::bridge
