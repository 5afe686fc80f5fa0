#include "bridge/rule_keeper.h"

namespace schaltix::bridge {

RuleKeeper::RuleKeeper(const std::map<int, CardRules>& rules) {
  for (const auto& [card, r] : rules) {
    if (card < 1 || card > 255 || noRules(r)) continue;
    CardGuard g;
    g.groups = interlockGroups(r);
    g.pauseMs = r.interlockPauseMs;
    g.limits = OnLimits(r.maxOnMs);
    guards_.emplace(static_cast<std::uint8_t>(card), std::move(g));
  }
}

const CardGuard* RuleKeeper::find(std::uint8_t card) const {
  const auto it = guards_.find(card);
  return it == guards_.end() ? nullptr : &it->second;
}

bool RuleKeeper::interlocked(std::uint8_t card) const {
  const CardGuard* g = find(card);
  return g != nullptr && !g->groups.empty();
}

bool RuleKeeper::inGroup(std::uint8_t card, std::uint8_t relays) const {
  const CardGuard* g = find(card);
  if (g == nullptr) return false;
  for (const std::uint8_t group : g->groups)
    if (group & relays) return true;
  return false;
}

void RuleKeeper::seen(std::uint8_t card, std::uint8_t relays, std::int64_t nowMs) {
  const auto it = guards_.find(card);
  if (it == guards_.end()) return;
  CardGuard& g = it->second;
  // Nothing seen before: any relay that is off now may have gone off a moment ago.
  const std::uint8_t before = g.lastSeen.value_or(0xFF);
  for (int relay = 1; relay <= 8; ++relay) {
    const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
    if ((before & bit) && !(relays & bit)) g.offAt[relay - 1] = nowMs;
  }
  g.lastSeen = relays;
  g.limits.seen(relays, nowMs);
}

void RuleKeeper::unseen(std::uint8_t card) {
  const auto it = guards_.find(card);
  if (it != guards_.end()) it->second.lastSeen.reset();
}

void RuleKeeper::unseenAll() {
  for (auto& [card, g] : guards_) g.lastSeen.reset();
}

void RuleKeeper::maybeOn(std::uint8_t card, std::uint8_t relays) {
  const auto it = guards_.find(card);
  if (it == guards_.end()) return;
  CardGuard& g = it->second;
  g.lastSeen = static_cast<std::uint8_t>(g.lastSeen.value_or(0) | relays);
}

OnSince RuleKeeper::onSince(std::uint8_t card) const {
  const CardGuard* g = find(card);
  return g == nullptr ? OnSince{} : g->limits.onSince();
}

void RuleKeeper::resumeLimits(std::uint8_t card, std::uint8_t relays, const OnSince& before) {
  const auto it = guards_.find(card);
  if (it != guards_.end()) it->second.limits.resume(relays, before);
}

std::uint32_t RuleKeeper::pulseMs(std::uint8_t card, std::uint8_t relays,
                                  std::uint32_t askedMs) const {
  const CardGuard* g = find(card);
  if (g == nullptr) return askedMs;
  return static_cast<std::uint32_t>(g->limits.pulseMs(relays, askedMs));
}

}  // namespace schaltix::bridge
