/*
 * Turns what the bridge wants said into a queue of publications that take() empties, and fills it
 * only while the broker is up. For retained topics it remembers the last payload queued, so an
 * unchanged one is not sent twice; a new or lost connection empties that memory. Throttled topics
 * park a change that comes too soon, and flush() sends it once nextDeadline() has passed. Error
 * events are limited by a window of their own, and takeLeftOut() reports how many were dropped.
 */
#include "bridge/broker_state.h"

#include <utility>

namespace schaltix::bridge {

void BrokerState::connected(std::string protocol) {
  up_ = true;
  protocol_ = std::move(protocol);
  held_.clear();
  // Denials are found again by the new session's own acknowledgements.
  denials_.clear();
}

void BrokerState::lost() {
  up_ = false;
  held_.clear();
  // A value parked before the loss would otherwise go out as current after the reconnect.
  for (auto& [topic, t] : throttled_) t.waiting.reset();
}

void BrokerState::send(Publication publication) {
  if (up_) out_.push_back(std::move(publication));
}

void BrokerState::retain(const std::string& topic, const std::string& payload, bool force) {
  if (!up_) return;
  const auto it = held_.find(topic);
  // An empty payload is never held, so clearing a topic is published each time, even when nothing
  // is held.
  if (!force && it != held_.end() && it->second == payload) return;
  // An empty retained payload clears the topic: the broker holds nothing from us there.
  if (payload.empty()) {
    if (it != held_.end()) held_.erase(it);
  } else {
    held_[topic] = payload;
  }
  out_.push_back(Publication{topic, payload, true, 1, ""});
}

void BrokerState::retainThrottled(const std::string& topic, const std::string& payload,
                                  std::int64_t now) {
  if (!up_) return;
  Throttled& t = throttled_[topic];
  const auto it = held_.find(topic);
  // A value that went from 5 to 6 and back to 5 inside the gap sends nothing.
  if (it != held_.end() && it->second == payload) {
    t.waiting.reset();
    return;
  }
  if (t.lastAt != 0 && now < t.lastAt + kThrottleMs) {
    t.waiting = payload;
    return;
  }
  t.waiting.reset();
  t.lastAt = now;
  retain(topic, payload);
}

const std::string* BrokerState::held(const std::string& topic) const {
  const auto it = held_.find(topic);
  return it == held_.end() ? nullptr : &it->second;
}

void BrokerState::forget(const std::string& topic) { held_.erase(topic); }

bool BrokerState::errorEventAllowed(std::int64_t now) {
  // While dropped events are uncollected no new window opens here, so further errors only add to
  // the count until takeLeftOut() runs.
  if (now >= errorWindowAt_ + kThrottleMs && leftOut_ == 0) {
    errorWindowAt_ = now;
    errorsInWindow_ = 0;
  }
  if (errorsInWindow_ < kErrorEventsPerSecond) {
    ++errorsInWindow_;
    return true;
  }
  ++leftOut_;
  return false;
}

std::uint64_t BrokerState::takeLeftOut(std::int64_t now) {
  if (leftOut_ == 0 || now < errorWindowAt_ + kThrottleMs) return 0;
  // The count starts the next window, so that events after it are limited as well.
  errorWindowAt_ = now;
  errorsInWindow_ = 1;
  return std::exchange(leftOut_, 0);
}

void BrokerState::flush(std::int64_t now) {
  for (auto& [topic, t] : throttled_) {
    if (!t.waiting || now < t.lastAt + kThrottleMs) continue;
    const std::string payload = std::move(*t.waiting);
    t.waiting.reset();
    t.lastAt = now;
    retain(topic, payload);
  }
}

std::optional<std::int64_t> BrokerState::nextDeadline() const {
  std::optional<std::int64_t> next;
  auto consider = [&next](std::int64_t at) {
    if (!next || at < *next) next = at;
  };
  if (up_)
    for (const auto& [topic, t] : throttled_)
      if (t.waiting) consider(t.lastAt + kThrottleMs);
  if (leftOut_ > 0) consider(errorWindowAt_ + kThrottleMs);
  return next;
}

bool BrokerState::denied(const std::string& what) {
  for (const std::string& d : denials_)
    if (d == what) return false;
  if (denials_.size() < kMaxDenials) {
    denials_.push_back(what);
  } else if (denials_.size() == kMaxDenials) {
    // The marker fills one last place, so the list stops at kMaxDenials + 1 and later new denials
    // return false.
    denials_.push_back("more denials left out");
  } else {
    return false;
  }
  return true;
}

std::vector<Publication> BrokerState::take() { return std::exchange(out_, {}); }

}  // namespace schaltix::bridge
