#include "bridge/bridge.h"

#include <algorithm>
#include <utility>

#include "bridge/discovery.h"
#include "bridge/payloads.h"

namespace schaltix::bridge {

namespace {

std::string cardText(int card) { return "card " + std::to_string(card); }

int relayNumber(std::uint8_t bit) {
  for (int relay = 1; relay <= 8; ++relay)
    if (bit == (1u << (relay - 1))) return relay;
  return 0;
}

std::string why(const card::ActionResult& result) {
  return result.detail.empty() ? std::string("no answer") : result.detail;
}

}  // namespace

Bridge::Bridge(BridgeConfig config, Clock& clock) : config_(std::move(config)), clock_(clock) {}

std::vector<std::string> Bridge::subscriptions() const {
  std::vector<std::string> filters{config_.baseTopic + "/" + config_.id + "/#"};
  if (config_.discovery) filters.push_back(config_.discoveryPrefix + "/status");
  return filters;
}

std::string Bridge::willTopic() const { return bridgeTopic(config_, "bridge/state"); }

// --- inputs -----------------------------------------------------------------------------

void Bridge::subscriptionDenied(const std::string&, const std::string&) {}

void Bridge::publicationDenied(const std::string&, const std::string&) {}

void Bridge::brokerConnected(std::string) {
  brokerUp_ = true;
  publishEverything();
  advance();
}

void Bridge::brokerLost() {
  brokerUp_ = false;
  for (CardState& s : cards_) {
    s.publishedKnown = false;
    s.publishedOnline.reset();
  }
  lastInfo_.clear();
}

void Bridge::portOpened() {
  if (lineUp_) return;
  lineUp_ = true;
  needSetup_ = true;
  setupRetryAt_.reset();
  if (lineWasLost_) publishEvent("line_back", 0, config_.port);
  publishInfo();
  advance();
}

void Bridge::portLost(const std::string& why) {
  if (!lineUp_) return;
  if (work_ == Work::command) failRunning("the line to the cards is lost: " + why);
  work_ = Work::none;
  lineLost(why);
  advance();
}

void Bridge::receive(const Message& message) {
  if (config_.discovery && message.topic == config_.discoveryPrefix + "/status") {
    // Home Assistant came back and forgot what it was told.
    if (message.payload == "online") publishEverything();
    return;
  }
  const std::string prefix = config_.baseTopic + "/" + config_.id + "/";
  if (message.topic.compare(0, prefix.size(), prefix) != 0) return;
  const ParsedCommand parsed =
      parseCommand(std::string_view(message.topic).substr(prefix.size()), message.payload);
  if (parsed.topic == TopicKind::output) return;
  const ReplyTo to{message.responseTopic, message.correlationData, message.topic};
  const Command& c = parsed.command;
  std::string refusal;
  if (!parsed.error.empty()) {
    refusal = parsed.error;
  } else if (message.retained) {
    refusal = "a retained command is never carried out";
  } else if (stopping_) {
    refusal = "the bridge is stopping";
  } else if (!lineUp_) {
    refusal = "the line to the cards is down";
  } else if (c.card != 0 && ringSilent_) {
    refusal = "the ring does not answer";
  } else if (c.card != 0 && ringKnown_ && c.card > cards_.size()) {
    refusal = "no " + cardText(c.card) + " on the ring";
  } else if (queue_.size() >= kMaxQueued) {
    refusal = "too many commands are waiting";
  }
  if (!refusal.empty()) {
    ++errors_;
    answerOne(to, parsed.error.empty() ? c.id : std::string(), false, "", refusal);
    return;
  }
  if (!c.id.empty()) {
    expireRemembered();
    const auto it = remembered_.find(c.id);
    if (it != remembered_.end()) {
      if (it->second.done) {
        const Remembered& r = it->second;
        answerOne(to, c.id, r.ok, r.ok ? r.reply : "", r.ok ? "" : r.reply);
        return;
      }
      // Still on its way: this one gets the same answer when it comes.
      auto sameId = [&](const Pending& p) { return p.command.id == c.id; };
      if (running_ && sameId(*running_)) {
        running_->replies.push_back(to);
        return;
      }
      const auto queued = std::find_if(queue_.begin(), queue_.end(), sameId);
      if (queued != queue_.end()) {
        queued->replies.push_back(to);
        return;
      }
      const auto merged = std::find_if(merged_.begin(), merged_.end(), sameId);
      if (merged != merged_.end()) {
        merged->replies.push_back(to);
        return;
      }
      const auto waiting = std::find_if(ringWaiters_.begin(), ringWaiters_.end(), sameId);
      if (waiting != ringWaiters_.end()) {
        waiting->replies.push_back(to);
        return;
      }
    }
    remembered_[c.id] = Remembered{now(), false, false, ""};
    rememberedOrder_.emplace_back(now(), c.id);
  }
  if (c.kind == CommandKind::rescan || c.kind == CommandKind::poll) {
    if (c.kind == CommandKind::rescan) {
      needSetup_ = true;
      setupRetryAt_.reset();
    } else {
      pollWanted_ = true;
    }
    ringWaiters_.push_back(Pending{c, {to}});
  } else {
    queue_.push_back(Pending{c, {to}});
  }
  advance();
}

void Bridge::cardDone(const card::ActionResult& result) {
  if (work_ == Work::none || !requestTaken_) return;
  const Work work = work_;
  work_ = Work::none;
  requestTaken_ = false;
  if (result.outcome == card::Outcome::lineFailed) {
    for (Pulse& p : pulses_) p.running = false;
    if (work == Work::command) failRunning("the line to the cards failed: " + why(result));
    lineLost(why(result));
    advance();
    return;
  }
  switch (work) {
    case Work::setup:
      setupDone(result);
      break;
    case Work::poll:
      pollDone(result);
      break;
    case Work::read:
      readDone(result);
      break;
    case Work::command:
      commandDone(result);
      break;
    case Work::pulseEnd:
      pulseEndDone(result);
      break;
    case Work::none:
      break;
  }
  advance();
}

void Bridge::tick() { advance(); }

void Bridge::stop() {
  if (stopping_) return;
  stopping_ = true;
  failAll("the bridge is stopping");
  const std::int64_t t = now();
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (it->restoreOn) {
      // Its end would switch a relay on as the bridge goes: it stays off instead.
      publishEvent(
          "pulse_cut", it->card,
          "relay " + std::to_string(relayNumber(it->relay)) + " stays off: the bridge is stopping");
      it = pulses_.erase(it);
    } else {
      it->dueMs = std::min(it->dueMs, t);
      ++it;
    }
  }
  advance();
}

// --- outputs ----------------------------------------------------------------------------

std::vector<Publication> Bridge::takePublications() { return std::exchange(out_, {}); }

std::optional<CardRequest> Bridge::nextRequest() {
  if (work_ == Work::none || requestTaken_) return std::nullopt;
  requestTaken_ = true;
  return request_;
}

std::optional<std::int64_t> Bridge::nextDeadline() const {
  if (work_ != Work::none || finished_) return std::nullopt;
  std::optional<std::int64_t> next;
  auto consider = [&next](std::int64_t at) {
    if (!next || at < *next) next = at;
  };
  for (const Pulse& p : pulses_)
    if (!(stopping_ && p.restoreOn)) consider(p.dueMs);
  if (lineUp_ && !stopping_) {
    if (needSetup_ && setupRetryAt_) consider(*setupRetryAt_);
    if (nextPollAt_) consider(*nextPollAt_);
  }
  return next;
}

// --- choosing the next action -----------------------------------------------------------

void Bridge::advance() {
  if (work_ != Work::none) return;
  expireRemembered();
  if (startNext()) return;
  if (stopping_ && !finished_) {
    publish(willTopic(), "offline", true);
    finished_ = true;
  }
}

bool Bridge::startNext() {
  const std::int64_t t = now();
  if (stopping_) {
    if (!lineUp_) {
      pulses_.clear();
      return false;
    }
    return startDuePulses(t);
  }
  if (!lineUp_) return false;
  if (needSetup_ && (!setupRetryAt_ || t >= *setupRetryAt_)) {
    needSetup_ = false;
    lastSetupAt_ = t;
    start(Work::setup, {CardAction::setUpRing, 0, 0});
    return true;
  }
  // Until the ring has answered a setup, nothing else can be asked of it.
  if (!ringKnown_ || ringSilent_ || needSetup_) return false;
  if (startDuePulses(t)) return true;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i].needsRead) {
      start(Work::read, {CardAction::readRelays, static_cast<std::uint8_t>(i + 1), 0});
      return true;
    }
  }
  if (!pollWanted_ && config_.pollMs > 0 && nextPollAt_ && t >= *nextPollAt_) pollWanted_ = true;
  if (pollWanted_) {
    pollWanted_ = false;
    pollRunning_ = true;
    if (config_.pollMs > 0) nextPollAt_ = t + config_.pollMs;
    start(Work::poll, {CardAction::readRelays, 0, 0});  // every card at once
    return true;
  }
  while (!queue_.empty()) {
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    const Command& c = pending.command;
    if (c.card > cards_.size()) {
      ++errors_;
      answer(pending, false, "", "no " + cardText(c.card) + " on the ring");
      continue;
    }
    mergeQueued(pending);
    startCommand(std::move(pending));
    return true;
  }
  return false;
}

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

// Only commands whose outcome follows from the state alone are merged: on, off and set. A
// toggle is left to the card, which knows better than a state that may be stale.
void Bridge::mergeQueued(const Pending& first) {
  merged_.clear();
  mergedStates_.clear();
  const Command& c = first.command;
  const CardState& s = cards_[c.card - 1];
  if (!mergeable(c.kind) || !s.known) return;
  std::uint8_t state = applied(c, s.relays);
  mergedStates_.push_back(state);
  while (!queue_.empty() && queue_.front().command.card == c.card &&
         mergeable(queue_.front().command.kind)) {
    state = applied(queue_.front().command, state);
    mergedStates_.push_back(state);
    merged_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (merged_.empty()) mergedStates_.clear();
}

void Bridge::failRunning(const std::string& error) {
  if (running_) {
    ++errors_;
    answer(*running_, false, "", error);
    running_.reset();
  }
  for (const Pending& p : merged_) {
    ++errors_;
    answer(p, false, "", error);
  }
  merged_.clear();
  mergedStates_.clear();
}

bool Bridge::startDuePulses(std::int64_t t) {
  const auto due = std::find_if(pulses_.begin(), pulses_.end(), [&](const Pulse& p) {
    return p.dueMs <= t && !(stopping_ && p.restoreOn) &&
           !(p.ending && !stopping_ && cards_[p.card - 1].needsRead);
  });
  if (due == pulses_.end()) return false;
  const std::uint8_t card = due->card;
  const bool restoreOn = due->restoreOn;
  std::uint8_t bits = 0;
  for (Pulse& p : pulses_) {
    if (p.card == card && p.restoreOn == restoreOn && p.dueMs <= t) {
      p.running = true;
      bits = static_cast<std::uint8_t>(bits | p.relay);
    }
  }
  start(Work::pulseEnd, {restoreOn ? CardAction::switchOn : CardAction::pulseOff, card, bits});
  return true;
}

void Bridge::start(Work work, CardRequest request) {
  work_ = work;
  request_ = request;
  requestTaken_ = false;
}

void Bridge::startCommand(Pending pending) {
  Command& c = pending.command;
  CardRequest request{CardAction::readRelays, c.card, c.relays};
  switch (c.kind) {
    case CommandKind::setRelays:
      dropPulses(c.card, 0xFF);
      request.action = CardAction::setRelays;
      break;
    case CommandKind::switchOn:
      dropPulses(c.card, c.relays);
      request.action = CardAction::switchOn;
      break;
    case CommandKind::switchOff:
      dropPulses(c.card, c.relays);
      request.action = CardAction::switchOff;
      break;
    case CommandKind::toggle:
      dropPulses(c.card, c.relays);
      request.action = CardAction::toggleOnce;
      break;
    case CommandKind::pulse: {
      dropPulses(c.card, c.relays);
      if (c.pulseState == PulseState::toggle) {
        const CardState& s = cards_[c.card - 1];
        c.pulseState =
            s.known && (s.relays & c.relays) == c.relays ? PulseState::off : PulseState::on;
      }
      request.action = c.pulseState == PulseState::on ? CardAction::pulseOn : CardAction::switchOff;
      break;
    }
    case CommandKind::read:
    case CommandKind::rescan:
    case CommandKind::poll:
      request.relays = 0;
      break;
  }
  if (!merged_.empty()) {
    for (const Pending& p : merged_) dropPulses(c.card, p.command.relays);
    request = {CardAction::setRelays, c.card, mergedStates_.back()};
  }
  running_ = std::move(pending);
  start(Work::command, request);
}

// --- outcomes ---------------------------------------------------------------------------

void Bridge::setupDone(const card::ActionResult& result) {
  if (!card::confirmed(result) || result.cards.empty()) {
    ringSilent(why(result));
    return;
  }
  const bool wasKnown = ringKnown_;
  const bool wasSilent = ringSilent_;
  ringKnown_ = true;
  ringSilent_ = false;
  setupRetryAt_.reset();
  const std::size_t count = result.cards.size();
  const std::size_t before = cards_.size();
  for (std::size_t i = count; i < before; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    publishEvent("card_left", card, "");
    cards_[i].online = false;
    publishAvailability(card, false);
    removeDiscovery(card);
  }
  cards_.resize(count);
  // A pulse on a card that left cannot be ended: nothing is there to take its frame.
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (it->card <= count) {
      ++it;
      continue;
    }
    publishEvent("pulse_cut", it->card,
                 "relay " + std::to_string(relayNumber(it->relay)) + ": the card left the ring");
    it = pulses_.erase(it);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    CardState& s = cards_[i];
    const std::uint8_t firmware = result.cards[i].data;
    const bool joined = i >= before;
    if (joined && wasKnown) publishEvent("card_joined", card, "");
    if (joined || s.firmware != firmware) {
      s.firmware = firmware;
      publishDiscovery(card);
    }
    s.online = true;
    s.known = false;
    s.needsRead = false;
    publishAvailability(card, false);
  }
  if (!wasKnown || wasSilent || before != count)
    publishEvent("ring", 0, std::to_string(count) + (count == 1 ? " card" : " cards"));
  // What the cards hold now goes out once they are read; nothing of before is restored.
  pollWanted_ = true;
  publishInfo();
}

void Bridge::ringSilent(const std::string& detail) {
  if (!ringSilent_) publishEvent("ring_silent", 0, detail);
  ringSilent_ = true;
  needSetup_ = true;
  setupRetryAt_ = now() + retryGapMs();
  pollWanted_ = false;
  pollRunning_ = false;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    cards_[i].online = false;
    cards_[i].needsRead = false;
    cards_[i].known = false;
    // Whatever the cards hold when they answer again goes out in full.
    cards_[i].publishedKnown = false;
    publishAvailability(static_cast<std::uint8_t>(i + 1), false);
  }
  failAll("the ring does not answer: " + detail);
  publishInfo();
}

std::int64_t Bridge::retryGapMs() const {
  return config_.pollMs > 0 ? std::min<std::int64_t>(config_.pollMs, kSetupRetryMs) : kSetupRetryMs;
}

// Set up again, but not over and over for a card that answers setups and nothing else.
void Bridge::setupSoon() {
  needSetup_ = true;
  const std::int64_t t = now();
  setupRetryAt_ = recoveries_ > 0 && lastSetupAt_ ? std::max(t, *lastSetupAt_ + retryGapMs()) : t;
  ++recoveries_;
}

void Bridge::pollDone(const card::ActionResult& result) {
  if (!card::confirmed(result)) {
    // Silence, or answers that do not add up: cards that lost power forget their address.
    publishEvent("poll_failed", 0, why(result));
    pollRunning_ = false;
    setupSoon();
    return;
  }
  std::vector<bool> seen(cards_.size(), false);
  for (const CardReply& reply : result.cards) {
    if (reply.address == 0 || reply.address > cards_.size()) {
      setupSoon();
      continue;
    }
    seen[reply.address - 1] = true;
    confirmedRelays(reply.address, reply.data);
  }
  // A card that keeps out of broadcasts is read on its own.
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (!seen[i]) cards_[i].needsRead = true;
  finishPoll();
}

void Bridge::readDone(const card::ActionResult& result) {
  const std::uint8_t card = request_.card;
  if (card == 0 || card > cards_.size()) return;
  if (card::confirmed(result) && !result.cards.empty()) {
    confirmedRelays(card, result.cards.front().data);
  } else {
    CardState& s = cards_[card - 1];
    s.needsRead = false;
    s.known = false;
    if (s.online) publishEvent("card_silent", card, why(result));
    s.online = false;
    publishAvailability(card, false);
    setupSoon();
  }
  finishPoll();
}

void Bridge::finishPoll() {
  if (!pollRunning_ || pollWanted_ || needSetup_) return;
  for (const CardState& s : cards_)
    if (s.needsRead) return;
  pollRunning_ = false;
  recoveries_ = 0;
  for (const Pending& waiter : ringWaiters_)
    answer(waiter, true, okRingReply(cards_.size(), waiter.command.id), "");
  ringWaiters_.clear();
  publishInfo();
}

void Bridge::commandDone(const card::ActionResult& result) {
  if (!running_) return;
  const Pending pending = std::move(*running_);
  running_.reset();
  const std::vector<Pending> merged = std::exchange(merged_, {});
  const std::vector<std::uint8_t> states = std::exchange(mergedStates_, {});
  const Command& c = pending.command;
  if (!merged.empty()) {
    if (card::confirmed(result) && !result.cards.empty()) {
      const std::uint8_t relays = result.cards.front().data;
      commandsDone_ += merged.size() + 1;
      confirmedRelays(c.card, relays);
      answer(pending, true, okReply(c.card, states[0], c.id), "");
      for (std::size_t i = 0; i < merged.size(); ++i) {
        const std::uint8_t after = i + 1 == merged.size() ? relays : states[i + 1];
        answer(merged[i], true, okReply(c.card, after, merged[i].command.id), "");
      }
      return;
    }
    const std::string error = cardText(c.card) + " did not confirm the command: " + why(result);
    errors_ += merged.size() + 1;
    needRead(c.card);
    answer(pending, false, "", error);
    for (const Pending& p : merged) answer(p, false, "", error);
    return;
  }
  if (card::confirmed(result) && !result.cards.empty()) {
    const std::uint8_t relays = result.cards.front().data;
    ++commandsDone_;
    if (c.kind == CommandKind::pulse) {
      const bool onStep = request_.action == CardAction::pulseOn;
      for (int relay = 1; relay <= 8; ++relay) {
        const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
        if ((c.relays & bit) != 0)
          pulses_.push_back(Pulse{c.card, bit, !onStep, now() + c.pulseMs, false, false, 0});
      }
    }
    confirmedRelays(c.card, relays);
    answer(pending, true, okReply(c.card, relays, c.id), "");
    return;
  }
  ++errors_;
  const std::string detail = why(result);
  std::string error;
  if (c.kind == CommandKind::read) {
    error = cardText(c.card) + " did not answer: " + detail;
  } else if (result.outcome == card::Outcome::unexplained) {
    error = cardText(c.card) + "'s relays changed in a way the command does not explain: " + detail;
  } else {
    error = cardText(c.card) + " did not confirm the command: " + detail;
  }
  // The card may have switched all the same: nothing goes out until it is read again.
  needRead(c.card);
  answer(pending, false, "", error);
}

void Bridge::pulseEndDone(const card::ActionResult& result) {
  const std::uint8_t card = request_.card;
  if (card::confirmed(result) && !result.cards.empty()) {
    pulses_.erase(
        std::remove_if(pulses_.begin(), pulses_.end(), [](const Pulse& p) { return p.running; }),
        pulses_.end());
    confirmedRelays(card, result.cards.front().data);
    return;
  }
  ++errors_;
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (!it->running) {
      ++it;
      continue;
    }
    it->running = false;
    it->ending = true;
    ++it->tries;
    const std::string relay = "relay " + std::to_string(relayNumber(it->relay));
    if (it->tries >= kPulseEndTries) {
      publishEvent("pulse_end_failed", card, relay + ": " + why(result) + "; given up");
      it = pulses_.erase(it);
    } else {
      publishEvent("pulse_end_failed", card, relay + ": " + why(result) + "; trying again");
      ++it;
    }
  }
  if (!stopping_) needRead(card);
}

void Bridge::lineLost(const std::string& detail) {
  lineUp_ = false;
  lineWasLost_ = true;
  requestTaken_ = false;
  failAll("the line to the cards is lost: " + detail);
  for (const Pulse& p : pulses_)
    publishEvent("pulse_cut", p.card,
                 "relay " + std::to_string(relayNumber(p.relay)) +
                     ": its end cannot be written, the line is lost");
  pulses_.clear();
  needSetup_ = false;
  setupRetryAt_.reset();
  pollWanted_ = false;
  pollRunning_ = false;
  nextPollAt_.reset();
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    cards_[i].online = false;
    cards_[i].needsRead = false;
    cards_[i].known = false;
    // Whatever the cards hold when they answer again goes out in full.
    cards_[i].publishedKnown = false;
    publishAvailability(static_cast<std::uint8_t>(i + 1), false);
  }
  publishEvent("line_lost", 0, detail);
  publishInfo();
}

void Bridge::confirmedRelays(std::uint8_t card, std::uint8_t relays) {
  if (card == 0 || card > cards_.size()) return;
  CardState& s = cards_[card - 1];
  s.known = true;
  s.relays = relays;
  s.needsRead = false;
  s.online = true;
  // A pulse whose end went unconfirmed is over once the card shows it ended.
  pulses_.erase(std::remove_if(pulses_.begin(), pulses_.end(),
                               [&](const Pulse& p) {
                                 return p.card == card && p.ending && !p.running &&
                                        ((relays & p.relay) != 0) == p.restoreOn;
                               }),
                pulses_.end());
  publishAvailability(card, false);
  publishCard(card, false);
}

void Bridge::needRead(std::uint8_t card) {
  if (card == 0 || card > cards_.size()) return;
  cards_[card - 1].known = false;
  cards_[card - 1].needsRead = true;
}

// A later command on a relay takes it over from a pulse that was running on it.
void Bridge::dropPulses(std::uint8_t card, std::uint8_t relays) {
  pulses_.erase(
      std::remove_if(pulses_.begin(), pulses_.end(),
                     [&](const Pulse& p) { return p.card == card && (p.relay & relays) != 0; }),
      pulses_.end());
}

// --- answers ----------------------------------------------------------------------------

void Bridge::answer(const Pending& pending, bool ok, const std::string& payload,
                    const std::string& error) {
  const std::string& id = pending.command.id;
  for (const ReplyTo& to : pending.replies) answerOne(to, id, ok, payload, error);
  if (id.empty()) return;
  const auto it = remembered_.find(id);
  if (it == remembered_.end()) return;
  it->second.done = true;
  it->second.ok = ok;
  it->second.reply = ok ? payload : error;
}

void Bridge::answerOne(const ReplyTo& to, const std::string& id, bool ok,
                       const std::string& payload, const std::string& error) {
  if (!to.responseTopic.empty()) {
    if (brokerUp_)
      out_.push_back(Publication{to.responseTopic, ok ? payload : errorReply(error, id), false, 1,
                                 to.correlationData});
    return;
  }
  if (!ok) publish(bridgeTopic(config_, "bridge/event"), errorEvent(to.topic, error, id), false);
}

// Commands that were never tried: their ids are forgotten, so that a retry is carried out.
void Bridge::failAll(const std::string& error) {
  for (const Pending& p : queue_) {
    ++errors_;
    answer(p, false, "", error);
    forget(p.command.id);
  }
  queue_.clear();
  for (const Pending& p : ringWaiters_) {
    ++errors_;
    answer(p, false, "", error);
    forget(p.command.id);
  }
  ringWaiters_.clear();
}

void Bridge::forget(const std::string& id) {
  if (!id.empty()) remembered_.erase(id);
}

void Bridge::expireRemembered() {
  const std::int64_t t = now();
  while (!rememberedOrder_.empty() && (rememberedOrder_.front().first + kDedupeMs <= t ||
                                       rememberedOrder_.size() > kMaxRemembered)) {
    const auto& [at, id] = rememberedOrder_.front();
    const auto it = remembered_.find(id);
    if (it != remembered_.end() && it->second.atMs == at) remembered_.erase(it);
    rememberedOrder_.pop_front();
  }
}

// --- publications -----------------------------------------------------------------------

void Bridge::publish(const std::string& topic, const std::string& payload, bool retain) {
  if (brokerUp_) out_.push_back(Publication{topic, payload, retain, 1, ""});
}

void Bridge::publishEvent(const std::string& kind, int card, const std::string& detail) {
  publish(bridgeTopic(config_, "bridge/event"), ringEvent(kind, card, detail), false);
}

void Bridge::publishInfo() {
  BridgeInfo info{config_.version, config_.port, lineUp_, {}, commandsDone_, errors_};
  for (const CardState& s : cards_) info.firmware.push_back(s.firmware);
  std::string payload = infoJson(info);
  if (!brokerUp_ || payload == lastInfo_) return;
  lastInfo_ = payload;
  publish(bridgeTopic(config_, "bridge/info"), payload, true);
}

void Bridge::publishCard(std::uint8_t card, bool force) {
  CardState& s = cards_[card - 1];
  if (!s.known || !brokerUp_) return;
  const bool all = force || !s.publishedKnown;
  if (!all && s.publishedRelays == s.relays) return;
  const std::string base = "card" + std::to_string(card);
  publish(bridgeTopic(config_, base), cardJson(card, s.relays), true);
  for (int relay = 1; relay <= 8; ++relay) {
    const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
    if (all || ((s.relays ^ s.publishedRelays) & bit) != 0)
      publish(bridgeTopic(config_, base + "/relay" + std::to_string(relay)),
              relayState(s.relays, relay), true);
  }
  s.publishedKnown = true;
  s.publishedRelays = s.relays;
}

void Bridge::publishAvailability(std::uint8_t card, bool force) {
  CardState& s = cards_[card - 1];
  if (!brokerUp_ || (!force && s.publishedOnline == s.online)) return;
  publish(bridgeTopic(config_, "card" + std::to_string(card) + "/availability"),
          s.online ? "online" : "offline", true);
  s.publishedOnline = s.online;
}

void Bridge::publishDiscovery(std::uint8_t card) {
  if (!config_.discovery) return;
  for (int relay = 1; relay <= 8; ++relay) {
    const Retained config = relayDiscovery(config_, card, relay, cards_[card - 1].firmware);
    publish(config.topic, config.payload, true);
  }
}

void Bridge::removeDiscovery(std::uint8_t card) {
  if (!config_.discovery) return;
  for (int relay = 1; relay <= 8; ++relay) {
    const Retained config = relayRemoval(config_, card, relay);
    publish(config.topic, config.payload, true);
  }
}

void Bridge::publishEverything() {
  publish(willTopic(), "online", true);
  lastInfo_.clear();
  publishInfo();
  if (config_.discovery) {
    const Retained bridge = bridgeDiscovery(config_);
    publish(bridge.topic, bridge.payload, true);
  }
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (ringKnown_) publishDiscovery(card);
    publishAvailability(card, true);
    publishCard(card, true);
  }
}

}  // namespace schaltix::bridge
