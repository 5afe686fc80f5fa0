#include "bridge/command_book.h"

#include <algorithm>

namespace schaltix::bridge {

namespace {

bool mergeable(CommandKind kind) {
  return kind == CommandKind::switchOn || kind == CommandKind::switchOff ||
         kind == CommandKind::setRelays;
}

std::uint8_t applied(const Command& c, std::uint8_t relays) {
  switch (c.kind) {
    case CommandKind::switchOn:
      return static_cast<std::uint8_t>(relays | c.relays);
    case CommandKind::switchOff:
      return static_cast<std::uint8_t>(relays & ~c.relays);
    default:
      return c.relays;
  }
}

}  // namespace

std::string whatItAsks(const Command& c) {
  return std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.card) + "/" +
         std::to_string(c.relays) + "/" + std::to_string(static_cast<int>(c.pulseState)) + "/" +
         std::to_string(c.pulseMs);
}

std::size_t CommandBook::waiting() const {
  return queue_.size() + ringWaiters_.size() + merged_.size() + parked_.size() + (running_ ? 1 : 0);
}

bool CommandBook::full() const { return waiting() >= kMaxQueued; }

Pending* CommandBook::findWaiting(const std::string& id) {
  auto sameId = [&](const Pending& p) { return p.command.id == id; };
  if (running_ && sameId(*running_)) return &*running_;
  for (auto* list : {&merged_, &ringWaiters_, &parked_}) {
    const auto it = std::find_if(list->begin(), list->end(), sameId);
    if (it != list->end()) return &*it;
  }
  const auto it = std::find_if(queue_.begin(), queue_.end(), sameId);
  return it == queue_.end() ? nullptr : &*it;
}

std::optional<CommandBook::Intake> CommandBook::recall(const Command& c, const ReplyTo& to,
                                                       std::int64_t now) {
  expire(now);
  if (c.id.empty()) return std::nullopt;
  const auto it = remembered_.find(c.id);
  if (it == remembered_.end()) return std::nullopt;
  const Remembered& r = it->second;
  if (r.asked != whatItAsks(c)) {
    answerOne(to, c.id, false, "", "id \"" + c.id + "\" was used for another command");
    return Intake::conflict;
  }
  if (r.done) {
    answerOne(to, c.id, r.ok, r.ok ? r.reply : "", r.ok ? "" : r.reply);
    return Intake::repeat;
  }
  // Still on its way: this one gets the same answer when it comes.
  if (Pending* waiting = findWaiting(c.id)) {
    if (waiting->replies.size() >= kMaxRepeatsWaiting) {
      answerOne(to, c.id, false, "", "too many repeats of this id are waiting");
      return Intake::full;
    }
    waiting->replies.push_back(to);
    return Intake::repeat;
  }
  return std::nullopt;
}

CommandBook::Intake CommandBook::take(const Command& c, const ReplyTo& to, std::int64_t now) {
  if (const std::optional<Intake> known = recall(c, to, now)) return *known;
  if (full()) {
    answerOne(to, c.id, false, "", "too many commands are waiting");
    return Intake::full;
  }
  if (!c.id.empty()) {
    remembered_[c.id] = Remembered{now, whatItAsks(c), false, false, ""};
    rememberedOrder_.emplace_back(now, c.id);
    expire(now);
  }
  return Intake::fresh;
}

Pending CommandBook::popFront() {
  Pending p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

// Only commands whose outcome follows from the state alone are merged: on, off and set. A
// toggle is left to the card, which knows better than a state that may be stale.
std::optional<std::uint8_t> CommandBook::startRunning(Pending pending,
                                                      std::optional<std::uint8_t> known,
                                                      std::uint64_t mergeBefore) {
  merged_.clear();
  mergedStates_.clear();
  const Command c = pending.command;
  running_ = std::move(pending);
  if (!mergeable(c.kind) || !known) return std::nullopt;
  std::uint8_t state = applied(c, *known);
  mergedStates_.push_back(state);
  while (!queue_.empty() && queue_.front().command.card == c.card &&
         mergeable(queue_.front().command.kind) && queue_.front().arrival < mergeBefore) {
    state = applied(queue_.front().command, state);
    mergedStates_.push_back(state);
    merged_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (merged_.empty()) {
    mergedStates_.clear();
    return std::nullopt;
  }
  return state;
}

Pending CommandBook::popArrival(std::uint64_t arrival) {
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [arrival](const Pending& p) { return p.arrival == arrival; });
  Pending p = std::move(*it);
  queue_.erase(it);
  return p;
}

void CommandBook::parkRunning() {
  if (!running_) return;
  parked_.push_back(std::move(*running_));
  running_.reset();
}

void CommandBook::unpark(std::uint8_t card) {
  if (std::optional<Pending> p = takeParked(card)) {
    running_ = std::move(p);
    merged_.clear();
    mergedStates_.clear();
  }
}

std::optional<Pending> CommandBook::takeParked(std::uint8_t card) {
  const auto it = std::find_if(parked_.begin(), parked_.end(),
                               [card](const Pending& p) { return p.command.card == card; });
  if (it == parked_.end()) return std::nullopt;
  Pending p = std::move(*it);
  parked_.erase(it);
  return p;
}

CommandBook::Finished CommandBook::finishRunning() {
  Finished f;
  f.running = std::move(running_);
  running_.reset();
  f.merged = std::exchange(merged_, {});
  f.states = std::exchange(mergedStates_, {});
  return f;
}

void CommandBook::answer(const Pending& pending, bool ok, const std::string& payload,
                         const std::string& error) {
  const std::string& id = pending.command.id;
  for (const ReplyTo& to : pending.replies) answerOne(to, id, ok, payload, error);
  if (id.empty()) return;
  const auto it = remembered_.find(id);
  if (it == remembered_.end() || it->second.asked != pending.asked) return;
  it->second.done = true;
  it->second.ok = ok;
  it->second.reply = ok ? payload : error;
  ++version_;
}

std::vector<RememberedId> CommandBook::doneIds() const {
  std::vector<RememberedId> ids;
  for (const auto& [at, id] : rememberedOrder_) {
    const auto it = remembered_.find(id);
    if (it == remembered_.end() || it->second.atMs != at || !it->second.done) continue;
    ids.push_back(RememberedId{id, at, it->second.asked, it->second.ok, it->second.reply});
  }
  return ids;
}

void CommandBook::restore(const std::vector<RememberedId>& ids, std::int64_t now) {
  for (const RememberedId& r : ids) {
    if (r.id.empty() || r.atMs + kDedupeMs <= now || r.atMs > now || remembered_.count(r.id) != 0)
      continue;
    remembered_[r.id] = Remembered{r.atMs, r.asked, true, r.ok, r.reply};
    rememberedOrder_.emplace_back(r.atMs, r.id);
  }
  std::sort(rememberedOrder_.begin(), rememberedOrder_.end());
  expire(now);
  ++version_;
}

void CommandBook::answerOne(const ReplyTo& to, const std::string& id, bool ok,
                            const std::string& payload, const std::string& error) {
  answers_.push_back(Answer{to, id, ok, payload, error});
}

std::size_t CommandBook::failWaiting(const std::string& error) {
  std::size_t n = 0;
  for (const Pending& p : queue_) {
    answer(p, false, "", error);
    forget(p.command.id);
    ++n;
  }
  queue_.clear();
  for (const Pending& p : ringWaiters_) {
    answer(p, false, "", error);
    forget(p.command.id);
    ++n;
  }
  ringWaiters_.clear();
  return n;
}

void CommandBook::forget(const std::string& id) {
  if (!id.empty()) remembered_.erase(id);
}

void CommandBook::expire(std::int64_t now) {
  while (!rememberedOrder_.empty() && (rememberedOrder_.front().first + kDedupeMs <= now ||
                                       rememberedOrder_.size() > kMaxRemembered)) {
    const auto& [at, id] = rememberedOrder_.front();
    const auto it = remembered_.find(id);
    if (it != remembered_.end() && it->second.atMs == at) remembered_.erase(it);
    rememberedOrder_.pop_front();
  }
}

}  // namespace schaltix::bridge
