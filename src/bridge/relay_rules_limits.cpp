#include "bridge/relay_rules_limits.h"

#include <algorithm>

namespace schaltix::bridge {

namespace {

std::uint8_t bit(int relay) { return static_cast<std::uint8_t>(1u << (relay - 1)); }

}  // namespace

OnLimits::OnLimits(std::map<int, std::int64_t> limitsMs) {
  for (const auto& [relay, limit] : limitsMs)
    if (relay >= 1 && relay <= 8) limitsMs_[relay] = limit;
}

void OnLimits::seen(std::uint8_t relays, std::int64_t nowMs) {
  for (const auto& [relay, limit] : limitsMs_) {
    (void)limit;
    std::optional<std::int64_t>& since = onSince_[relay - 1];
    if (!(relays & bit(relay))) {
      since.reset();
    } else if (!since) {
      since = nowMs;
    }
  }
}

std::optional<std::int64_t> OnLimits::nextDeadline() const {
  std::optional<std::int64_t> next;
  for (const auto& [relay, limit] : limitsMs_) {
    const std::optional<std::int64_t>& since = onSince_[relay - 1];
    if (since && (!next || *since + limit < *next)) next = *since + limit;
  }
  return next;
}

std::uint8_t OnLimits::due(std::int64_t nowMs) const {
  std::uint8_t relays = 0;
  for (const auto& [relay, limit] : limitsMs_) {
    const std::optional<std::int64_t>& since = onSince_[relay - 1];
    if (since && *since + limit <= nowMs) relays |= bit(relay);
  }
  return relays;
}

std::int64_t OnLimits::pulseMs(std::uint8_t relays, std::int64_t askedMs) const {
  std::int64_t ms = askedMs;
  for (const auto& [relay, limit] : limitsMs_)
    if (relays & bit(relay)) ms = std::min(ms, limit);
  return ms;
}

std::optional<std::int64_t> OnLimits::limitMs(int relay) const {
  const auto it = limitsMs_.find(relay);
  if (it == limitsMs_.end()) return std::nullopt;
  return it->second;
}

void OnLimits::resume(std::uint8_t relays, const OnSince& before) {
  for (const auto& [relay, limit] : limitsMs_) {
    (void)limit;
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    if ((relays & bit(relay)) && onSince_[i] && before[i]) onSince_[i] = before[i];
  }
}

}  // namespace schaltix::bridge
