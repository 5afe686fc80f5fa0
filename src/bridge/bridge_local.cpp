// The requests of the programs on this machine, taking turns with the bridge's own commands:
// one card action each, a pulse as its on and an end that is a pulse of the bridge's (Pulses),
// ended on time, by a stop, or by its asker. What they confirm goes out as the bridge's own
// commands' results do, and bridge/event says who asked.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "bridge/bridge.h"

namespace schaltix::bridge {

namespace {

using Step = LocalWork::Step;

bool switches(LocalAction action) {
  return action != LocalAction::status && action != LocalAction::scan &&
         action != LocalAction::readOptions && action != LocalAction::setOptions;
}

CardAction cardActionOf(LocalAction action) {
  switch (action) {
    case LocalAction::status:
      return CardAction::readRelays;
    case LocalAction::on:
      return CardAction::switchOn;
    case LocalAction::off:
      return CardAction::switchOff;
    case LocalAction::toggle:
      return CardAction::toggleOnce;
    case LocalAction::set:
      return CardAction::setRelays;
    case LocalAction::pulse:
      return CardAction::pulseOn;
    case LocalAction::scan:
      return CardAction::setUpRing;
    case LocalAction::readOptions:
      return CardAction::readOptions;
    case LocalAction::setOptions:
      return CardAction::setOptions;
  }
  return CardAction::readRelays;
}

const char* actionWord(LocalAction action) {
  switch (action) {
    case LocalAction::status:
      return "status";
    case LocalAction::on:
      return "on";
    case LocalAction::off:
      return "off";
    case LocalAction::toggle:
      return "toggle";
    case LocalAction::set:
      return "set";
    case LocalAction::pulse:
      return "pulse";
    case LocalAction::scan:
      return "scan";
    case LocalAction::readOptions:
      return "options";
    case LocalAction::setOptions:
      return "options set";
  }
  return "?";
}

// "schaltixctl pid 4711 uid 1000: toggle 0x02: confirmed"
std::string askedText(const LocalRequest& request, const card::ActionResult& result) {
  char data[8];
  std::snprintf(data, sizeof data, "0x%02X", request.relays);
  std::string text = request.who.program + " pid " + std::to_string(request.who.pid) + " uid " +
                     std::to_string(request.who.uid) + ": " + actionWord(request.action);
  if (request.action != LocalAction::status && request.action != LocalAction::scan &&
      request.action != LocalAction::readOptions)
    text += std::string(" ") + data;
  text += card::confirmed(result)
              ? ": confirmed"
              : ": not confirmed" +
                    (result.detail.empty() ? std::string() : " (" + result.detail + ")");
  // An option byte goes out as the card says it is.
  if (request.action == LocalAction::readOptions && card::confirmed(result))
    for (const card::CardReply& reply : result.cards) {
      std::snprintf(data, sizeof data, "0x%02X", reply.data);
      text += ", card " + std::to_string(reply.address) + " options " + data;
    }
  return text;
}

card::ActionResult lineGone(const std::string& why) {
  card::ActionResult result;
  result.outcome = card::Outcome::lineFailed;
  result.detail = why;
  result.portError.status = PortStatus::hungUp;
  return result;
}

}  // namespace

void Bridge::receiveLocal(LocalRequest request) {
  LocalWork work{std::move(request), Step::action, std::nullopt};
  if (stoppingPhase() || phase_ == Phase::finished) {
    answerLocal(work, LocalFate::notDone, {}, "the bridge is stopping");
    return;
  }
  if (phase_ == Phase::lineDown) {
    answerLocal(work, LocalFate::notDone, {}, "the bridge has no line to the cards");
    local_.answers.back().lineDown = true;
    return;
  }
  if (work.request.action == LocalAction::scan) work.step = Step::ring;
  local_.queue.push_back(std::move(work));
  advance();
}

void Bridge::cancelLocal(std::uint64_t token) {
  auto mine = [token](const LocalWork& w) { return w.request.token == token; };
  const auto queued = std::find_if(local_.queue.begin(), local_.queue.end(), mine);
  if (queued != local_.queue.end()) {
    answerLocal(*queued, LocalFate::notDone, {}, "cancelled before it was sent");
    local_.queue.erase(queued);
  }
  // Picked as the next action, and so out of the queue, but nothing of it sent yet: dropped as a
  // queued one is. One already out is answered by its card; a pulse of it ends as soon as on.
  if (local_.running && mine(*local_.running) && work_ == Work::local) {
    if (!requestTaken_) {
      abandonLocal("cancelled before it was sent");
      work_ = Work::none;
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
  for (std::size_t i = 0; i < cards_.size() && cards_[i].present; ++i)
    ring.cards.push_back({static_cast<std::uint8_t>(i + 1), cards_[i].firmware});
  return ring;
}

void Bridge::answerLocal(const LocalWork& work, LocalFate fate, card::ActionResult result,
                         const std::string& why) {
  if (work.request.token == 0) return;
  LocalAnswer answer;
  answer.token = work.request.token;
  answer.fate = fate;
  answer.ring = knownRing();
  answer.result = std::move(result);
  answer.why = why;
  local_.answers.push_back(std::move(answer));
}

void Bridge::stopLocal() {
  for (const LocalWork& w : local_.queue)
    answerLocal(w, LocalFate::notDone, {}, "the bridge stopped before it was sent");
  local_.queue.clear();
  // The pulses' ends are the bridge's own now: the stop writes them before "offline".
}

// The action picked for a local request goes with the line or the stop: not sent, nothing
// happened; sent and not handed back, nobody can say.
void Bridge::abandonLocal(const std::string& why) {
  if (!local_.running) return;
  const LocalWork w = std::move(*local_.running);
  local_.running.reset();
  if (requestTaken_ && w.step == Step::action) keepUnverifiedEnd(w.request);
  answerLocal(w, requestTaken_ ? LocalFate::unknown : LocalFate::notDone, {}, why);
}

// A pulse whose on step may have reached the cards without a word back: its end is kept, as
// for a pulse of the bridge's, and written to each card that still holds it on when read again.
void Bridge::keepUnverifiedEnd(const LocalRequest& asked) {
  if (asked.action != LocalAction::pulse) return;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if ((asked.card == 0 && cards_[i].present) || asked.card == card)
      pulses_.add(card, asked.relays, false, now() + asked.pulseMs, true);
  }
}

// A setup found no ring: whoever waited for it hears what a run of its own would have.
void Bridge::localRingSilent(const card::ActionResult& result) {
  for (const LocalWork& w : local_.queue) {
    answerLocal(w, LocalFate::done, result, "");
    if (!local_.answers.empty() && local_.answers.back().token == w.request.token)
      local_.answers.back().ring = result;
  }
  local_.queue.clear();
}

void Bridge::localLineLost(const std::string& why) {
  for (const LocalWork& w : local_.queue) {
    answerLocal(w, LocalFate::notDone, {}, "the bridge lost its line to the cards");
    if (!local_.answers.empty()) local_.answers.back().lineDown = true;
  }
  local_.queue.clear();
  // The pulses' ends wait for the line as the bridge's own do; their askers are not kept.
  for (LocalWork& w : local_.pulses)
    if (!w.ended) w.ended = lineGone("the line to the cards is lost: " + why);
  for (const LocalWork& w : local_.pulses) {
    answerLocal(w, LocalFate::done, *w.ended, "");
  }
  local_.pulses.clear();
}

void Bridge::localPulseEnded(const card::ActionResult& result) {
  for (const Pulse& p : pulses_.all()) {
    if (!p.running || p.owner == 0) continue;
    for (LocalWork& w : local_.pulses)
      if (w.request.token == p.owner) w.ended = result;
  }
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
    } else if (it->request.card != 0 && it->request.card <= cards_.size() &&
               cards_[it->request.card - 1].known) {
      // Taken over by a later command: the card holds what that one left.
      result.outcome = card::Outcome::confirmed;
      result.cards = {{it->request.card, cards_[it->request.card - 1].relays}};
    } else {
      result.detail = "the pulse's end was not confirmed";
    }
    publishEvent("local", it->request.card, askedText(it->request, result));
    // Ended before its time by our stop: the asker must not take it for a whole pulse.
    const bool cut = stoppingPhase() && now() < it->endsAtMs;
    answerLocal(*it, LocalFate::done, result,
                cut ? "the bridge stopped before its time was up" : "");
    it = local_.pulses.erase(it);
  }
}

void Bridge::lendLine() { local_.lent = true; }

void Bridge::lineReturned() {
  if (!local_.lent) return;
  local_.lent = false;
  if (std::exchange(lentTooLong_, false)) publishInfo();
  // The run set the ring up as a setup of ours would: the same addresses. What it switched
  // is read, after the pulses that fell due meanwhile; what it wrote of the option bytes is
  // not known until someone reads them.
  if (phase_ == Phase::running) pollWanted_ = true;
  forgetOptions(0);
  advance();
}

bool Bridge::startLocal() {
  while (!local_.queue.empty()) {
    LocalWork w = std::move(local_.queue.front());
    local_.queue.pop_front();
    // A request runs with its asker's wait for answers, as the asker's own run would.
    CardRequest request{CardAction::setUpRing, 0, 0, w.request.timeoutMs};
    if (w.step == Step::action) {
      const std::uint8_t card = w.request.card;
      if (card != 0 && (card > cards_.size() || !cards_[card - 1].present)) {
        answerLocal(w, LocalFate::notDone, {}, "not on the ring");
        continue;
      }
      request = {cardActionOf(w.request.action), card, w.request.relays, w.request.timeoutMs};
    }
    local_.running = std::move(w);
    start(Work::local, request);
    return true;
  }
  return false;
}

void Bridge::localDone(const card::ActionResult& result) {
  if (!local_.running) return;
  LocalWork w = std::move(*local_.running);
  local_.running.reset();
  const LocalRequest& asked = w.request;
  const bool lineFailed = result.outcome == card::Outcome::lineFailed;
  if (w.step == Step::ring) {
    answerLocal(w, LocalFate::done, result, "");
    if (!local_.answers.empty() && local_.answers.back().token == asked.token)
      local_.answers.back().ring = result;
    publishEvent("local", 0, askedText(asked, result));
    if (!lineFailed) {
      setupDone(result);
      if (phase_ == Phase::ringSilent) localRingSilent(result);
    }
    return;
  }
  ++commandsDone_;
  if (lineFailed) keepUnverifiedEnd(asked);
  if (!lineFailed && switches(asked.action)) {
    for (const card::CardReply& reply : result.cards) {
      const std::uint8_t card = asked.card != 0 ? asked.card : reply.address;
      pulses_.drop(card, asked.action == LocalAction::set ? 0xFF : asked.relays);
    }
    if (!card::confirmed(result)) {
      // The card may have switched all the same: nothing goes out until it is read again.
      if (asked.card != 0) needRead(asked.card);
      for (std::size_t i = 0; asked.card == 0 && i < cards_.size(); ++i)
        needRead(static_cast<std::uint8_t>(i + 1));
    }
  }
  if (!lineFailed && card::confirmed(result) && asked.action != LocalAction::readOptions &&
      asked.action != LocalAction::setOptions)
    for (const card::CardReply& reply : result.cards)
      confirmedRelays(asked.card != 0 ? asked.card : reply.address, reply.data);
  if (!lineFailed && card::confirmed(result) && asked.action == LocalAction::readOptions)
    for (const card::CardReply& reply : result.cards)
      cardOptions(asked.card != 0 ? asked.card : reply.address, reply.data);
  // The card may have taken the byte all the same: it is not known until read again.
  if (asked.action == LocalAction::setOptions && !card::confirmed(result))
    forgetOptions(asked.card);
  if (asked.action != LocalAction::status)
    publishEvent("local", asked.card, askedText(asked, result));
  if (asked.action == LocalAction::pulse && card::confirmed(result) && !result.cards.empty()) {
    LocalAnswer on;
    on.token = asked.token;
    on.final = false;
    on.fate = LocalFate::done;
    on.ring = knownRing();
    on.result = result;
    local_.answers.push_back(std::move(on));
    // Its end is a pulse of the bridge's: on time, by a stop, or taken over by a command.
    for (const card::CardReply& reply : result.cards)
      pulses_.add(asked.card != 0 ? asked.card : reply.address, asked.relays, false,
                  now() + (w.cancelled ? 0 : asked.pulseMs), false, asked.token);
    w.step = Step::pulseWait;
    w.endsAtMs = now() + asked.pulseMs;
    local_.pulses.push_back(std::move(w));
    return;
  }
  answerLocal(w, LocalFate::done, result, "");
  // Options written are read back for everyone to see; the asker has its answer already.
  if (asked.action == LocalAction::setOptions && card::confirmed(result)) {
    w.request.token = 0;
    w.request.action = LocalAction::readOptions;
    local_.queue.push_front(std::move(w));
  }
}

}  // namespace schaltix::bridge
