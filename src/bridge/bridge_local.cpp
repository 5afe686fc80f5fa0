// The requests of the programs on this machine, in the same line of turns as the broker's
// commands: one card action each, a pulse as its on and an end that is a pulse of the bridge's
// (Pulses), ended on time, by a stop, or by its asker. What they confirm goes out as the bridge's
// own commands' results do, and bridge/event says who asked.
#include <algorithm>
#include <utility>

#include "bridge/bridge.h"

namespace schaltix::bridge {

namespace {

using Step = LocalWork::Step;

bool switches(CardAction action) {
  return action != CardAction::readRelays && action != CardAction::setUpRing &&
         action != CardAction::readOptions && action != CardAction::setOptions;
}

}  // namespace

void Bridge::receiveLocal(LocalRequest request) {
  LocalWork work{std::move(request), Step::action, std::nullopt};
  if (stoppingPhase() || phase_ == Phase::finished) {
    local_.answer(work, LocalFate::notDone, {}, "the bridge is stopping", knownRing());
    return;
  }
  if (work.request.action == CardAction::pulseOff) {
    local_.answer(work, LocalFate::notDone, {}, "a pulse's end is the bridge's to make",
                  knownRing());
    return;
  }
  if (phase_ == Phase::lineDown) {
    local_.answer(work, LocalFate::notDone, {}, "the bridge has no line to the cards", knownRing());
    if (work.request.token != 0) local_.answers.back().lineDown = true;
    return;
  }
  if (work.request.action == CardAction::setUpRing) work.step = Step::ring;
  work.arrival = ++arrivals_;
  if (switches(work.request.action)) powerCuts_.asked(work.request.card);
  local_.queue.push_back(std::move(work));
  advance();
}

void Bridge::cancelLocal(std::uint64_t token) {
  auto mine = [token](const LocalWork& w) { return w.request.token == token; };
  const auto queued = std::find_if(local_.queue.begin(), local_.queue.end(), mine);
  if (queued != local_.queue.end()) {
    local_.answer(*queued, LocalFate::notDone, {}, "cancelled before it was sent", knownRing());
    local_.queue.erase(queued);
  }
  // Picked as the next action, and so out of the queue, but nothing of it sent yet: dropped as a
  // queued one is. One already out is answered by its card; a pulse of it ends as soon as on.
  if (local_.running && mine(*local_.running) && turn_.purpose == Purpose::local) {
    if (turn_.state == TurnState::picked) {
      local_.abandonRunning("cancelled before it was sent", false, knownRing());
      turn_ = Turn{};
    } else {
      local_.running->cancelled = true;
    }
  }
  if (token != 0) pulses_.endNow(token, now());
  advance();
}

std::vector<LocalAnswer> Bridge::takeLocalAnswers() { return std::exchange(local_.answers, {}); }

card::ActionResult Bridge::knownRing() const {
  card::ActionResult ring;
  ring.outcome = card::Outcome::confirmed;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (!cards_.present(card)) break;
    ring.cards.push_back({card, cards_.at(card).firmware});
  }
  return ring;
}

// A local pulse is over once Pulses holds none of it: ended, given up, cut, or taken over.
void Bridge::settleLocalPulses() {
  for (auto it = local_.pulses.begin(); it != local_.pulses.end();) {
    if (pulses_.owns(it->request.token)) {
      ++it;
      continue;
    }
    card::ActionResult result;
    if (it->ended) {
      result = *it->ended;
    } else if (const std::optional<std::uint8_t> relays = cards_.relays(it->request.card)) {
      // Taken over by a later command: the card holds what that one left.
      result.outcome = card::Outcome::confirmed;
      result.cards = {{it->request.card, *relays}};
    } else {
      result.detail = "the pulse's end was not confirmed";
    }
    out_.event("local", it->request.card, askedText(it->request, result));
    // Ended before its time by our stop: the asker must not take it for a whole pulse.
    const bool cut = stoppingPhase() && now() < it->endsAtMs;
    local_.answer(*it, LocalFate::done, result,
                  cut ? "the bridge stopped before its time was up" : "", knownRing());
    it = local_.pulses.erase(it);
  }
}

void Bridge::lendLine() {
  line_ = LineHolder::lent;
  // The run decides what its cards hold: nothing of before is restored after it.
  powerCuts_.forget(0);
  // Whatever the run does to a cover's relays, the bridge cannot see it all: its covers'
  // positions are unknown, and a relay it left on is a travel the bridge ends.
  covers_.lost(0);
}

void Bridge::lineReturned() {
  if (line_ == LineHolder::bridge) return;
  if (std::exchange(line_, LineHolder::bridge) == LineHolder::overstayed) publishInfo();
  // The run set the ring up as a setup of ours would: the same addresses. What it switched
  // is read, after the pulses that fell due meanwhile; what it wrote of the option bytes is
  // not known until someone reads them.
  if (phase_ == Phase::running) polls_.readBack();
  rules_.unseenAll();
  forgetOptions(0);
  advance();
}

// The local request that came as `arrival` goes out; false when it was answered at once
// instead.
bool Bridge::startLocal(std::uint64_t arrival) {
  const auto it = std::find_if(local_.queue.begin(), local_.queue.end(),
                               [arrival](const LocalWork& l) { return l.arrival == arrival; });
  LocalWork w = std::move(*it);
  local_.queue.erase(it);
  // A request runs with its asker's wait for answers, as the asker's own run would.
  CardRequest request{CardAction::setUpRing, 0, 0, w.request.timeoutMs};
  std::uint8_t takeOver = 0;
  if (w.step == Step::action) {
    const std::uint8_t card = w.request.card;
    if (card != 0 && !cards_.present(card)) {
      local_.answer(w, LocalFate::notDone, {}, "not on the ring", knownRing());
      return false;
    }
    request = {w.request.action, card, w.request.relays, w.request.timeoutMs};
    if (switches(w.request.action))
      takeOver = w.request.action == CardAction::setRelays ? 0xFF : w.request.relays;
  }
  if (w.step == Step::action && switches(w.request.action)) powerCuts_.asked(w.request.card);
  const bool pulse = w.step == Step::action && w.request.action == CardAction::pulseOn;
  if (pulse) w.request.pulseMs = rules_.pulseMs(request.card, request.relays, w.request.pulseMs);
  const Guarded g = guard(request);
  if (!g.error.empty()) {
    local_.answer(w, LocalFate::notDone, {}, g.error, knownRing());
    return false;
  }
  Turn t;
  t.purpose = Purpose::local;
  t.takeOver = takeOver;
  t.startsPulse = pulse;
  t.pulseMs = w.request.pulseMs;
  t.owner = w.request.token;
  local_.running = std::move(w);
  return startGuarded(std::move(t), TurnKind::local, request, g);
}

void Bridge::localDone(const Turn& turn, const card::ActionResult& result) {
  if (!local_.running) return;
  LocalWork w = std::move(*local_.running);
  local_.running.reset();
  const LocalRequest& asked = w.request;
  const bool lineFailed = result.outcome == card::Outcome::lineFailed;
  if (w.step == Step::ring) {
    local_.answer(w, LocalFate::done, result, "", knownRing());
    if (!local_.answers.empty() && local_.answers.back().token == asked.token)
      local_.answers.back().ring = result;
    out_.event("local", 0, askedText(asked, result));
    if (!lineFailed) {
      setupDone(result);
      if (phase_ == Phase::ringSilent) local_.answerWaiting(result);
    }
    return;
  }
  ++commandsDone_;
  if (!lineFailed) learn(turn.request, result);
  if (asked.action != CardAction::readRelays)
    out_.event("local", asked.card, askedText(asked, result));
  if (asked.action == CardAction::pulseOn && card::confirmed(result) && !result.cards.empty()) {
    LocalAnswer on;
    on.token = asked.token;
    on.final = false;
    on.fate = LocalFate::done;
    on.ring = knownRing();
    on.result = result;
    local_.answers.push_back(std::move(on));
    pulseStarted(turn, result, w.cancelled ? 0 : asked.pulseMs);
    w.step = Step::pulseWait;
    w.endsAtMs = now() + asked.pulseMs;
    local_.pulses.push_back(std::move(w));
    return;
  }
  local_.answer(w, LocalFate::done, result, "", knownRing());
  // Options written are read back for everyone to see; the asker has its answer already.
  if (asked.action == CardAction::setOptions && card::confirmed(result)) {
    w.request.token = 0;
    w.request.action = CardAction::readOptions;
    local_.queue.push_front(std::move(w));
  }
}

}  // namespace schaltix::bridge
