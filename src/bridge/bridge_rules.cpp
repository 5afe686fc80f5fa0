// The relay rules on every path that writes to a card: a command's, a local request's and a
// pulse's end go through guard(); what the rules switch of their own accord (a limit's end, a
// group found with two on) takes the first turn. An interlock that needs a pause writes its
// first frame, then holds the last one, with the commands and local requests for that card
// behind it, until the pause is over; the other cards' go meanwhile. The asker is answered
// once, after both.
#include <algorithm>
#include <utility>

#include "bridge/bridge.h"

namespace schaltix::bridge {

namespace {

std::string cardText(int card) { return "card " + std::to_string(card); }

// What a switching action leaves on a card that held `from`.
std::optional<std::uint8_t> after(CardAction action, std::uint8_t relays, std::uint8_t from) {
  switch (action) {
    case CardAction::setRelays:
      return relays;
    case CardAction::switchOn:
    case CardAction::pulseOn:
      return static_cast<std::uint8_t>(from | relays);
    case CardAction::switchOff:
    case CardAction::pulseOff:
      return static_cast<std::uint8_t>(from & ~relays);
    case CardAction::toggleOnce:
      return static_cast<std::uint8_t>(from ^ relays);
    default:
      return std::nullopt;
  }
}

std::optional<Ask> askOf(const CardRequest& r) {
  switch (r.action) {
    case CardAction::setRelays:
      return Ask{AskKind::set, r.relays};
    case CardAction::switchOn:
    case CardAction::pulseOn:
      return Ask{AskKind::on, r.relays};
    case CardAction::switchOff:
    case CardAction::pulseOff:
      return Ask{AskKind::off, r.relays};
    case CardAction::toggleOnce:
      return Ask{AskKind::toggle, r.relays};
    default:
      return std::nullopt;
  }
}

}  // namespace

Bridge::Guarded Bridge::guard(const CardRequest& request) const {
  Guarded g;
  g.first = request;
  const std::optional<Ask> ask = askOf(request);
  if (!ask) return g;
  if (request.card == 0) {
    // One frame for every card cannot wait out one card's pause: it may switch interlocked
    // relays off, never on.
    const std::uint8_t askedOn = ask->kind == AskKind::off ? 0 : ask->relays;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      const auto card = static_cast<std::uint8_t>(i + 1);
      if (cards_.present(card) && rules_.inGroup(card, askedOn)) {
        g.error = cardText(card) + "'s " + relayList(askedOn & 0xFF) +
                  " include interlocked relays: a request for every card cannot switch them; "
                  "ask " +
                  cardText(card) + " on its own; nothing was switched";
        return g;
      }
    }
    return g;
  }
  const CardGuard* rules = rules_.find(request.card);
  if (rules == nullptr || rules->groups.empty()) return g;
  const std::optional<std::uint8_t> known = cards_.relays(request.card);
  if (!known) {
    // The rule needs what the card holds: it is read first, and the request planned then.
    CardRequest read{CardAction::readRelays, request.card, 0};
    read.timeoutMs = request.timeoutMs;
    g.first = read;
    g.second = request;
    g.replan = true;
    return g;
  }
  const InterlockPlan plan =
      planInterlock(rules->groups, rules->pauseMs, *known, *ask, clock_.nowMs(), rules->offAt);
  if (plan.refused) {
    g.error = plan.error;
    return g;
  }
  if (plan.frames.empty()) return g;  // the card holds it already: written as asked
  g.switchedOff = plan.switchedOff;
  // As asked where that leaves the frame, else the frame as a whole byte.
  const auto write = [&](std::uint8_t from, std::uint8_t to) {
    CardRequest r = request;
    if (after(request.action, request.relays, from) != to) r = {CardAction::setRelays, r.card, to};
    r.timeoutMs = request.timeoutMs;
    return r;
  };
  const Frame& last = plan.frames.back();
  if (plan.frames.size() == 1) {
    if (last.waitMs == 0) {
      g.first = write(*known, last.relays);
      return g;
    }
    g.first.reset();
    g.second = write(*known, last.relays);
    g.waitMs = last.waitMs;
    return g;
  }
  CardRequest first{CardAction::setRelays, request.card, plan.frames.front().relays};
  first.timeoutMs = request.timeoutMs;
  g.first = first;
  g.second = write(plan.frames.front().relays, last.relays);
  g.waitMs = last.waitMs;
  return g;
}

bool Bridge::startGuarded(Turn t, TurnKind kind, const CardRequest& request, const Guarded& g) {
  t.state = TurnState::picked;
  t.request = g.first ? *g.first : *g.second;
  if (t.request.action != request.action || t.request.relays != request.relays) t.asked = request;
  t.switchedOff = g.switchedOff;
  if (g.first && g.second) {
    t.then = g.second;
    t.thenWaitMs = g.waitMs;
  }
  if (g.replan) {
    t.replan = true;
    t.replanTakeOver = std::exchange(t.takeOver, 0);
    t.asked.reset();
  }
  t.kind = kind;
  if (g.first) {
    turn_ = std::move(t);
    return true;
  }
  turn_ = Turn{};
  // The group is still in its pause: all of it waits.
  hold(std::move(t), kind, clock_.nowMs() + g.waitMs, *cards_.relays(request.card));
  return false;
}

void Bridge::hold(Turn t, TurnKind kind, std::int64_t dueMs, std::uint8_t left) {
  const std::uint8_t card = t.request.card;
  Held h{std::move(t), kind, dueMs, left, std::nullopt};
  if (kind == TurnKind::local) {
    h.local = std::exchange(local_.running, std::nullopt);
  } else {
    book_.parkRunning();
  }
  held_.insert_or_assign(card, std::move(h));
}

// A frame for every card would write to the one in its pause, and a later request for that
// card must not overtake the one waiting there.
bool Bridge::heldBack(std::uint8_t card) const {
  return !held_.empty() && (card == 0 || held_.count(card) != 0);
}

// The confirmed first frame of an interlock: what it switched is learnt, the last frame held.
bool Bridge::firstFrameDone(const card::ActionResult& result) {
  if (!turn_.then || !card::confirmed(result) || result.cards.empty()) return false;
  Turn first = std::exchange(turn_, Turn{});
  learn(first.request, result);
  if (first.replan) {
    const CardRequest asked = *first.then;
    const Guarded g = guard(asked);
    if (!g.error.empty() || g.replan) {
      const std::string error =
          g.error.empty() ? cardText(asked.card) + "'s relays are still not known" : g.error;
      if (first.purpose == Purpose::local) {
        local_.abandonRunning(error, false, knownRing());
      } else {
        failRunning(error);
      }
      return true;
    }
    Turn t = first;
    t.takeOver = first.replanTakeOver;
    t.then.reset();
    t.replan = false;
    t.asked.reset();
    startGuarded(std::move(t),
                 first.purpose == Purpose::local ? TurnKind::local : TurnKind::command, asked, g);
    return true;
  }
  Turn last = first;
  last.request = *first.then;
  last.then.reset();
  last.takeOver = 0;
  last.state = TurnState::picked;
  const TurnKind kind = first.purpose == Purpose::local ? TurnKind::local : TurnKind::command;
  hold(std::move(last), kind, clock_.nowMs() + first.thenWaitMs, result.cards.front().data);
  if (first.switchedOff != 0)
    out_.event("interlock", first.request.card,
               relayList(first.switchedOff) + " switched off first, for its interlock's pause");
  return true;
}

// When a frame that adds relays to a group may go: once every other relay of that group has
// been off for the group's pause, as the card last showed it.
std::int64_t Bridge::pauseEnd(std::uint8_t card, const CardRequest& frame,
                              std::uint8_t before) const {
  const CardGuard* g = rules_.find(card);
  if (g == nullptr) return 0;
  const std::optional<std::uint8_t> to = after(frame.action, frame.relays, before);
  if (!to) return 0;
  std::int64_t due = 0;
  for (const std::uint8_t group : g->groups) {
    const auto added = static_cast<std::uint8_t>(*to & ~before & group);
    if (added == 0) continue;
    for (int i = 0; i < 8; ++i) {
      const auto bit = static_cast<std::uint8_t>(1u << i);
      if ((group & bit) && !(added & bit) && g->offAt[static_cast<std::size_t>(i)])
        due = std::max(due, *g->offAt[static_cast<std::size_t>(i)] + g->pauseMs);
    }
  }
  return due;
}

bool Bridge::startHeld(std::int64_t t) {
  for (auto it = held_.begin(); it != held_.end();) {
    const std::uint8_t card = it->first;
    Held& h = it->second;
    if (t < h.dueMs) {
      ++it;
      continue;
    }
    const std::optional<std::uint8_t> known = cards_.relays(card);
    if (!cards_.present(card) || !known || *known != h.left) {
      ++it;
      dropHeld(card,
               cardText(card) + " changed during its interlock's pause: the rest was not switched");
      continue;
    }
    // The card may have come back to what the frame was planned on by another way (a group a
    // lent run broke, switched off by the rule): the pause runs again from that off.
    if (const std::int64_t due = pauseEnd(card, h.turn.request, h.left); t < due) {
      h.dueMs = due;
      ++it;
      continue;
    }
    if (h.local) {
      local_.running = std::move(h.local);
    } else {
      book_.unpark(card);
    }
    turn_ = std::move(h.turn);
    turn_.kind = h.kind;
    held_.erase(it);
    return true;
  }
  return false;
}

void Bridge::dropHeld(const std::string& error) {
  while (!held_.empty()) dropHeld(held_.begin()->first, error);
}

void Bridge::dropHeld(std::uint8_t card, const std::string& error) {
  const auto it = held_.find(card);
  if (it == held_.end()) return;
  Held h = std::move(it->second);
  held_.erase(it);
  std::string words = error;
  if (h.turn.switchedOff != 0)
    words += "; " + relayList(h.turn.switchedOff) + " switched off before";
  if (h.local) {
    // Its first frame may have gone: nobody can say it was not done.
    local_.answer(*h.local, LocalFate::unknown, {}, words, knownRing());
  } else if (std::optional<Pending> p = book_.takeParked(card)) {
    ++errors_;
    book_.answer(*p, false, "", words);
  }
}

bool Bridge::limitWritable(std::uint8_t card) const {
  return phase_ == Phase::running && cards_.present(card) && cards_.relays(card) &&
         !cards_.waitsForRead(card);
}

// A group found with two on goes off first; then the limits that are up.
bool Bridge::startRuleWrite(std::int64_t t) {
  for (auto it = broken_.begin(); it != broken_.end();) {
    const std::uint8_t card = it->first;
    if (!cards_.present(card)) {
      it = broken_.erase(it);
      continue;
    }
    const GroupsOff fix = it->second;
    broken_.erase(it);
    start(Purpose::rule, TurnKind::pulseEnd, {CardAction::setRelays, card, fix.relays},
          fix.switchedOff);
    turn_.ruleKind = "interlock";
    turn_.ruleDetail = fix.why;
    return true;
  }
  const auto writable = [this](std::uint8_t card) { return limitWritable(card); };
  if (const std::optional<LimitDue> due = rules_.dueLimit(t, writable)) {
    start(Purpose::rule, TurnKind::pulseEnd, {CardAction::switchOff, due->card, due->relays},
          due->relays);
    turn_.ruleKind = "max_on";
    const CardGuard* rules = rules_.find(due->card);
    std::string limits;
    for (int relay = 1; relay <= 8; ++relay) {
      if (!(due->relays & (1u << (relay - 1)))) continue;
      const std::optional<std::int64_t> ms = rules->limits.limitMs(relay);
      if (!limits.empty()) limits += ", ";
      limits += "relay " + std::to_string(relay) + " after " + std::to_string(ms ? *ms : 0) + " ms";
    }
    turn_.ruleDetail = "switched off at its limit: " + limits;
    return true;
  }
  return false;
}

void Bridge::ruleDone(const Turn& turn, const card::ActionResult& result) {
  if (turn.restore) {
    restoreDone(turn, result);
    return;
  }
  learn(turn.request, result);
  const std::uint8_t card = turn.request.card;
  if (card::confirmed(result)) {
    if (turn.ruleKind == "interlock")
      announce(turn.ruleKind, card, turn.ruleDetail);
    else
      out_.event(turn.ruleKind, card, turn.ruleDetail);
    return;
  }
  ++errors_;
  out_.event(turn.ruleKind, card,
             turn.ruleDetail + " was not confirmed (" +
                 (result.detail.empty() ? std::string("no answer") : result.detail) +
                 "): tried again once the card is read");
}

void Bridge::maybeSwitchedOn(const CardRequest& request) {
  const std::optional<Ask> ask = askOf(request);
  if (!ask || ask->kind == AskKind::off) return;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (request.card == card || (request.card == 0 && cards_.present(card)))
      rules_.maybeOn(card, ask->relays);
  }
}

void Bridge::checkGroups(std::uint8_t card, std::uint8_t relays) {
  const CardGuard* rules = rules_.find(card);
  if (rules == nullptr || rules->groups.empty()) return;
  if (const std::optional<GroupsOff> broken = brokenGroups(rules->groups, relays)) {
    broken_[card] = *broken;
  } else {
    broken_.erase(card);
  }
}

bool Bridge::endBreaksInterlock(const CardRequest& end) const {
  if (end.action != CardAction::switchOn || !rules_.inGroup(end.card, end.relays)) return false;
  const CardGuard* rules = rules_.find(end.card);
  const std::optional<std::uint8_t> known = cards_.relays(end.card);
  if (!known) return true;
  const InterlockPlan plan =
      planInterlock(rules->groups, rules->pauseMs, *known, Ask{AskKind::on, end.relays},
                    clock_.nowMs(), rules->offAt);
  return plan.refused || plan.switchedOff != 0 || plan.frames.size() > 1 ||
         (plan.frames.size() == 1 && plan.frames.front().waitMs > 0);
}

}  // namespace schaltix::bridge
