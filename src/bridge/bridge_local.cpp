// The requests of the programs on this machine, between the bridge's own actions: one card
// action each, a pulse as its on and, when due, its off. What they confirm goes out as the
// bridge's own commands' results do, and bridge/event says who asked.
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
    for (const CardReply& reply : result.cards) {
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
  LocalWork work{std::move(request), Step::action, 0};
  if (stopping_) {
    answerLocal(work, LocalFate::notDone, {}, "the bridge is stopping");
    return;
  }
  if (!lineUp_) {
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
  for (LocalWork& w : local_.pulses)
    if (mine(w)) w.dueMs = std::min(w.dueMs, now());
  advance();
}

std::vector<LocalAnswer> Bridge::takeLocalAnswers() { return std::exchange(local_.answers, {}); }

card::ActionResult Bridge::knownRing() const {
  card::ActionResult ring;
  ring.outcome = card::Outcome::confirmed;
  for (std::size_t i = 0; i < cards_.size(); ++i)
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
  const std::int64_t t = now();
  for (LocalWork& w : local_.pulses) w.dueMs = std::min(w.dueMs, t);
}

std::optional<std::int64_t> Bridge::localDeadline() const {
  std::optional<std::int64_t> next;
  for (const LocalWork& w : local_.pulses)
    if (!next || w.dueMs < *next) next = w.dueMs;
  return next;
}

void Bridge::lendLine() { local_.lent = true; }

void Bridge::lineReturned() {
  if (!local_.lent) return;
  local_.lent = false;
  // The run set the ring up as a setup of ours would: the same addresses. What it switched
  // is read, after the pulses that fell due meanwhile.
  pollWanted_ = true;
  advance();
}

bool Bridge::startLocal(std::int64_t t) {
  // Nothing starts while the line is lent; claiming the turn keeps everything else waiting.
  if (local_.lent) return true;
  if (!lineUp_) {
    for (const LocalWork& w : local_.queue) {
      answerLocal(w, LocalFate::notDone, {}, "the bridge lost its line to the cards");
      local_.answers.back().lineDown = true;
    }
    local_.queue.clear();
    for (const LocalWork& w : local_.pulses)
      answerLocal(w, LocalFate::done, lineGone("the line to the cards is lost"), "");
    local_.pulses.clear();
    return false;
  }
  // A pulse's end is due: it comes before anything else, also while stopping.
  const auto due = std::find_if(local_.pulses.begin(), local_.pulses.end(),
                                [t](const LocalWork& w) { return w.dueMs <= t; });
  if (due != local_.pulses.end()) {
    LocalWork w = std::move(*due);
    local_.pulses.erase(due);
    w.step = Step::pulseOff;
    const CardRequest request{CardAction::pulseOff, w.request.card, w.request.relays};
    local_.running = std::move(w);
    start(Work::local, request);
    return true;
  }
  if (stopping_) return false;
  // The bridge's own setup, when due, comes first: until it answers, nobody knows the ring.
  if (needSetup_ && (!setupRetryAt_ || t >= *setupRetryAt_)) return false;
  while (!local_.queue.empty()) {
    LocalWork w = std::move(local_.queue.front());
    local_.queue.pop_front();
    // A ring that does not answer is set up again for whoever asks, as a run of its own would.
    if (w.step == Step::action && (!ringKnown_ || ringSilent_)) w.step = Step::ring;
    CardRequest request{CardAction::setUpRing, 0, 0};
    if (w.step == Step::action) {
      if (w.request.card > cards_.size()) {
        answerLocal(w, LocalFate::notDone, {}, "not on the ring");
        continue;
      }
      request = {cardActionOf(w.request.action), w.request.card, w.request.relays};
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
    if (!lineFailed) setupDone(result);
    if (asked.action == LocalAction::scan || !card::confirmed(result) || result.cards.empty()) {
      answerLocal(w, LocalFate::done, result, "");
      local_.answers.back().ring = result;
      if (asked.action == LocalAction::scan) publishEvent("local", 0, askedText(asked, result));
      return;
    }
    w.step = Step::action;
    local_.queue.push_front(std::move(w));
    return;
  }
  ++commandsDone_;
  if (!lineFailed && switches(asked.action)) {
    for (const CardReply& reply : result.cards) {
      const std::uint8_t card = asked.card != 0 ? asked.card : reply.address;
      dropPulses(card, asked.action == LocalAction::set ? 0xFF : asked.relays);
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
    for (const CardReply& reply : result.cards)
      confirmedRelays(asked.card != 0 ? asked.card : reply.address, reply.data);
  if (w.step == Step::pulseOff || asked.action != LocalAction::status)
    publishEvent("local", asked.card, askedText(asked, result));
  if (w.step == Step::action && asked.action == LocalAction::pulse && card::confirmed(result) &&
      !result.cards.empty()) {
    LocalAnswer on;
    on.token = asked.token;
    on.final = false;
    on.fate = LocalFate::done;
    on.ring = knownRing();
    on.result = result;
    local_.answers.push_back(std::move(on));
    w.step = Step::pulseWait;
    w.dueMs = now() + asked.pulseMs;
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
