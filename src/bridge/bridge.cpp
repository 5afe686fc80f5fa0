#include "bridge/bridge.h"

#include <algorithm>
#include <utility>

#include "bridge/discovery.h"
#include "bridge/payloads.h"
#include "bridge/reply_topics.h"

namespace schaltix::bridge {

namespace {

std::string cardText(int card) { return "card " + std::to_string(card); }

std::string relayText(const Pulse& p) { return "relay " + std::to_string(relayNumber(p.relay)); }

std::string why(const card::ActionResult& result) {
  return result.detail.empty() ? std::string("no answer") : result.detail;
}

bool under(const std::string& topic, const std::string& root) {
  return topic == root || topic.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

Bridge::Bridge(BridgeConfig config, Clock& clock) : config_(std::move(config)), clock_(clock) {}

std::vector<std::string> Bridge::subscriptions() const {
  std::vector<std::string> filters{config_.baseTopic + "/" + config_.id + "/#"};
  if (config_.discovery) {
    filters.push_back(config_.discoveryPrefix + "/status");
    // Home Assistant says it is back here, whatever prefix its discovery listens on.
    if (config_.discoveryPrefix != "homeassistant") filters.push_back("homeassistant/status");
  }
  return filters;
}

std::string Bridge::willTopic() const { return bridgeTopic(config_, "bridge/state"); }

std::size_t Bridge::ringSize() const {
  std::size_t n = 0;
  for (const CardState& s : cards_) n += s.present ? 1 : 0;
  return n;
}

// --- inputs -----------------------------------------------------------------------------

void Bridge::brokerConnected(std::string protocol) {
  broker_.connected(std::move(protocol));
  publishEverything();
  advance();
}

void Bridge::brokerLost() { broker_.lost(); }

void Bridge::subscriptionDenied(const std::string& filter, const std::string& reason) {
  const std::string what = "subscribe " + filter + ": " + reason;
  if (!broker_.denied(what)) return;
  publishEvent("denied", 0, what);
  publishInfo();
}

void Bridge::publicationDenied(const std::string& topic, const std::string& reason) {
  const std::string what = "publish " + topic + ": " + reason;
  if (!broker_.denied(what)) return;
  publishEvent("denied", 0, what);
  publishInfo();
}

void Bridge::portOpened() {
  if (phase_ != Phase::lineDown) return;
  phase_ = Phase::settingUp;
  setupAt_ = now();
  if (lineWasLost_) publishEvent("line_back", 0, config_.port);
  publishInfo();
  advance();
}

void Bridge::portLost(const std::string& why) {
  if (phase_ == Phase::lineDown || phase_ == Phase::finished) return;
  abandonWork("the line to the cards is lost: " + why);
  lineLost(why);
  advance();
}

std::string Bridge::responseTopicRefusal(const std::string& topic) const {
  if (topic.find_first_of("+#") != std::string::npos) return "it holds a wildcard";
  if (under(topic, config_.baseTopic + "/" + config_.id))
    return "it is one of this bridge's topics";
  if (const std::string why = foreignTopicRefusal(topic, config_.baseTopic); !why.empty())
    return why;
  if (config_.discovery && under(topic, config_.discoveryPrefix))
    return "it is under the discovery prefix";
  if (under(topic, "homeassistant")) return "it is under Home Assistant's topics";
  return "";
}

void Bridge::refuse(const ReplyTo& to, const std::string& id, const std::string& error) {
  ++errors_;
  book_.answerOne(to, id, false, "", error);
}

void Bridge::receive(const Message& message) {
  if (config_.discovery && (message.topic == config_.discoveryPrefix + "/status" ||
                            message.topic == "homeassistant/status")) {
    // Home Assistant came back and forgot what it was told.
    if (message.payload == "online") publishEverything();
    return;
  }
  const std::string prefix = config_.baseTopic + "/" + config_.id + "/";
  if (message.topic.compare(0, prefix.size(), prefix) != 0) return;
  stateOverwritten(message);
  const ParsedCommand parsed =
      parseCommand(std::string_view(message.topic).substr(prefix.size()), message.payload);
  if (parsed.topic == TopicKind::output) return;
  // Someone clears a retained message on one of our topics: nothing was asked.
  if (message.retained && message.payload.empty()) return;
  ReplyTo to{message.responseTopic, message.correlationData, message.topic};
  const Command& c = parsed.command;
  // A reply goes out with the bridge's own rights: never into its own topics or Home
  // Assistant's, whatever else is wrong with the message.
  if (const std::string bad = responseTopicRefusal(to.responseTopic);
      !to.responseTopic.empty() && !bad.empty()) {
    const std::string topic = std::exchange(to.responseTopic, "");
    refuse(to, parsed.error.empty() ? c.id : "",
           "the response topic \"" + topic + "\" is refused: " + bad +
               "; the command is not carried out");
  } else if (!parsed.error.empty()) {
    refuse(to, "", parsed.error);
  } else if (message.retained) {
    refuse(to, c.id, "a retained command is never carried out");
  } else if (const auto known = book_.recall(c, to, now())) {
    // A repeat gets the first answer whatever has happened since; a client told "failed" for
    // something done would send it again under a new id.
    if (*known != CommandBook::Intake::repeat) ++errors_;
  } else if (stoppingPhase() || phase_ == Phase::finished) {
    refuse(to, c.id, "the bridge is stopping");
  } else if (c.kind == CommandKind::remove) {
    Pending pending{c, {to}, whatItAsks(c)};
    if (book_.take(c, to, now()) == CommandBook::Intake::fresh) removeCard(pending);
  } else if (phase_ == Phase::lineDown) {
    refuse(to, c.id, "the line to the cards is down");
  } else if (c.card != 0 && phase_ == Phase::ringSilent) {
    refuse(to, c.id, "the ring does not answer");
  } else if (c.card != 0 && ringSize() > 0 &&
             (c.card > cards_.size() || !cards_[c.card - 1].present)) {
    refuse(to, c.id, "no " + cardText(c.card) + " on the ring");
  } else {
    const CommandBook::Intake intake = book_.take(c, to, now());
    if (intake == CommandBook::Intake::conflict || intake == CommandBook::Intake::full) ++errors_;
    if (intake == CommandBook::Intake::fresh) {
      Pending pending{c, {to}, whatItAsks(c)};
      if (c.kind == CommandKind::rescan || c.kind == CommandKind::poll) {
        if (c.kind == CommandKind::rescan) {
          if (phase_ == Phase::running) phase_ = Phase::settingUp;
          setupAt_ = now();
        } else {
          pollWanted_ = true;
        }
        book_.waitForRing(std::move(pending));
      } else {
        book_.queue(std::move(pending));
      }
    }
  }
  advance();
}

// A message on a retained topic of ours that is not what we published there: someone else
// wrote it. It goes out again at the next confirmed read.
void Bridge::stateOverwritten(const Message& message) {
  const std::string* held = broker_.held(message.topic);
  if (held != nullptr && *held != message.payload) broker_.forget(message.topic);
}

void Bridge::cardDone(const card::ActionResult& result) {
  if (work_ == Work::none || !requestTaken_) return;
  lineStats_.record(now() - requestTakenAt_, result.tries);
  if (result.outcome == card::Outcome::lineFailed) {
    if (work_ == Work::local) localDone(result);
    abandonWork("the line to the cards failed: " + why(result));
    lineLost(why(result));
    publishBridgeStats();
    advance();
    return;
  }
  const Work work = work_;
  work_ = Work::none;
  requestTaken_ = false;
  switch (work) {
    case Work::setup:
      setupDone(result);
      if (phase_ == Phase::ringSilent) localRingSilent(result);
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
    case Work::local:
      localDone(result);
      break;
    case Work::none:
      break;
  }
  publishBridgeStats();
  advance();
}

void Bridge::tick() { advance(); }

void Bridge::stop() {
  if (stoppingPhase() || phase_ == Phase::finished) return;
  errors_ += book_.failWaiting("the bridge is stopping");
  stopLocal();
  if (!requestTaken_) {
    // Picked but not run: a command is refused as any waiting one, a read is not needed.
    if (work_ == Work::command) {
      if (const Pending* p = book_.runningCommand()) book_.forget(p->command.id);
      for (const Pending& p : book_.merged()) book_.forget(p.command.id);
      failRunning("the bridge is stopping");
      work_ = Work::none;
    } else if (work_ == Work::poll || work_ == Work::read) {
      work_ = Work::none;
    } else if (work_ == Work::local) {
      abandonLocal("the bridge stopped before it was sent");
      work_ = Work::none;
    }
  }
  // An end that would switch a relay on as the bridge goes: the relay stays off instead.
  publishPulseEvents(pulses_.takeIf([](const Pulse& p) { return p.restoreOn && !p.running; }),
                     "pulse_cut", "stays off: the bridge is stopping");
  switch (phase_) {
    case Phase::lineDown:
      giveUpPulses("the line to the cards is down");
      phase_ = Phase::stopping;
      break;
    case Phase::running:
      phase_ = Phase::stopping;
      break;
    case Phase::settingUp:
    case Phase::ringSilent:
      // Pulses from before are ended only on a ring that is set up on this line.
      phase_ = pulses_.empty() ? Phase::stopping : Phase::stoppingSetUp;
      if (phase_ == Phase::stopping && work_ == Work::setup && !requestTaken_) work_ = Work::none;
      break;
    default:
      break;
  }
  advance();
}

// --- outputs ----------------------------------------------------------------------------

std::vector<Publication> Bridge::takePublications() { return broker_.take(); }

std::optional<CardRequest> Bridge::nextRequest() {
  if (work_ == Work::none || requestTaken_) return std::nullopt;
  requestTaken_ = true;
  requestTakenAt_ = now();
  // A command takes its relays over from pulses when it goes out, not when it is picked: one
  // picked and then refused (a stop, a lost line) leaves the pulses' ends to come.
  if (work_ == Work::command && takeOver_ != 0)
    pulses_.drop(request_.card, std::exchange(takeOver_, 0));
  return request_;
}

std::optional<std::int64_t> Bridge::nextDeadline() const {
  if (work_ != Work::none || phase_ == Phase::finished) return std::nullopt;
  std::optional<std::int64_t> next = broker_.nextDeadline();
  // Lent, nothing of the line's is due until it is back.
  if (local_.lent) return next;
  auto consider = [&next](std::optional<std::int64_t> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  switch (phase_) {
    case Phase::running:
      consider(pulses_.nextDue([this](std::uint8_t card) {
        return card <= cards_.size() && cards_[card - 1].needsRead;
      }));
      consider(nextPollAt_);
      break;
    case Phase::settingUp:
    case Phase::ringSilent:
      consider(setupAt_);
      break;
    default:
      break;
  }
  return next;
}

// --- choosing the next action -----------------------------------------------------------

void Bridge::advance() {
  settleLocalPulses();
  if (work_ == Work::none && phase_ != Phase::finished && !startNext() && stoppingPhase()) {
    deliverAnswers();
    broker_.flush(now());
    broker_.retain(willTopic(), "offline", true);
    phase_ = Phase::finished;
    return;
  }
  if (phase_ != Phase::finished) broker_.flush(now());
  deliverAnswers();
}

bool Bridge::startNext() {
  const std::int64_t t = now();
  // Nothing starts while the line is lent; claiming the turn keeps everything else waiting.
  if (local_.lent) return true;
  switch (phase_) {
    case Phase::lineDown:
    case Phase::finished:
      return false;
    case Phase::stopping:
      return startDuePulse(t);
    case Phase::stoppingSetUp:
    case Phase::settingUp:
    case Phase::ringSilent:
      // A local request does not wait for the retry: a run of its own would set up now.
      if (phase_ != Phase::stoppingSetUp && (!setupAt_ || t < *setupAt_) && local_.queue.empty())
        return false;
      setupAt_.reset();
      lastSetupAt_ = t;
      start(Work::setup, {CardAction::setUpRing, 0, 0});
      return true;
    case Phase::running:
      break;
  }
  if (startDuePulse(t)) return true;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i].present && cards_[i].needsRead) {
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
  // Local requests and commands take turns, so that neither waits behind a stream of the other.
  localNext_ = !localNext_;
  if ((localNext_ || book_.queueEmpty()) && startLocal()) return true;
  while (!book_.queueEmpty()) {
    Pending pending = book_.popFront();
    const Command& c = pending.command;
    if (c.card > cards_.size() || !cards_[c.card - 1].present) {
      ++errors_;
      book_.answer(pending, false, "", "no " + cardText(c.card) + " on the ring");
      continue;
    }
    startCommand(std::move(pending));
    return true;
  }
  return startLocal();
}

bool Bridge::startDuePulse(std::int64_t t) {
  const auto request = pulses_.startDue(t, stoppingPhase(), [this](std::uint8_t card) {
    return card <= cards_.size() && cards_[card - 1].needsRead;
  });
  if (!request) return false;
  start(Work::pulseEnd, *request);
  return true;
}

void Bridge::start(Work work, CardRequest request) {
  takeOver_ = 0;
  work_ = work;
  request_ = request;
  requestTaken_ = false;
}

void Bridge::startCommand(Pending pending) {
  Command& c = pending.command;
  CardRequest request{CardAction::readRelays, c.card, c.relays};
  std::uint8_t takeOver = 0;  // the relays it takes over from pulses, once it goes out
  switch (c.kind) {
    case CommandKind::setRelays:
      takeOver = 0xFF;
      request.action = CardAction::setRelays;
      break;
    case CommandKind::switchOn:
      takeOver = c.relays;
      request.action = CardAction::switchOn;
      break;
    case CommandKind::switchOff:
      takeOver = c.relays;
      request.action = CardAction::switchOff;
      break;
    case CommandKind::toggle:
      takeOver = c.relays;
      request.action = CardAction::toggleOnce;
      break;
    case CommandKind::pulse: {
      takeOver = c.relays;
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
    case CommandKind::remove:
      request.relays = 0;
      break;
  }
  const CardState& s = cards_[c.card - 1];
  const std::uint8_t card = c.card;
  const std::optional<std::uint8_t> merged =
      book_.startRunning(std::move(pending), s.known ? std::optional(s.relays) : std::nullopt);
  if (merged) {
    for (const Pending& p : book_.merged())
      takeOver |= p.command.kind == CommandKind::setRelays ? 0xFF : p.command.relays;
    request = {CardAction::setRelays, card, *merged};
  }
  start(Work::command, request);
  takeOver_ = takeOver;
}

// The action picked or out is lost with the line. A pulse's on step may have switched all
// the same: its end is kept, to be written if the card still holds it on when read again.
void Bridge::abandonWork(const std::string& error) {
  if (work_ == Work::local) abandonLocal(error);
  if (work_ == Work::command) {
    const Pending* p = book_.runningCommand();
    if (p != nullptr && requestTaken_ && request_.action == CardAction::pulseOn)
      pulses_.add(request_.card, request_.relays, false, now() + p->command.pulseMs, true);
    if (!requestTaken_) {
      if (p != nullptr) book_.forget(p->command.id);
      for (const Pending& m : book_.merged()) book_.forget(m.command.id);
    }
    failRunning(error);
  }
  work_ = Work::none;
  requestTaken_ = false;
}

void Bridge::failRunning(const std::string& error) {
  CommandBook::Finished f = book_.finishRunning();
  if (f.running) {
    ++errors_;
    book_.answer(*f.running, false, "", error);
  }
  for (const Pending& p : f.merged) {
    ++errors_;
    book_.answer(p, false, "", error);
  }
}

// --- outcomes ---------------------------------------------------------------------------

void Bridge::setupDone(const card::ActionResult& result) {
  if (!card::confirmed(result) || result.cards.empty()) {
    ringSilent(why(result));
    return;
  }
  const bool stopping = stoppingPhase();
  const bool wasKnown = !cards_.empty();
  const bool wasSilent = phase_ == Phase::ringSilent;
  const std::size_t count = result.cards.size();
  const std::size_t before = ringSize();
  for (std::size_t i = count; i < cards_.size(); ++i) {
    CardState& s = cards_[i];
    if (!s.present) continue;
    const auto card = static_cast<std::uint8_t>(i + 1);
    // It keeps its entities: they go only when someone asks (bridge/request/remove).
    publishEvent("card_left", card, "");
    s.present = false;
    s.online = false;
    s.known = false;
    s.needsRead = false;
    s.options.reset();
    publishAvailability(card);
    publishCardInfo(card);
  }
  if (cards_.size() < count) cards_.resize(count);
  // A pulse on a card that left cannot be ended: nothing is there to take its frame.
  publishPulseEvents(pulses_.takeIf([&](const Pulse& p) { return p.card > count; }), "pulse_cut",
                     "the card left the ring");
  for (std::size_t i = 0; i < count; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    CardState& s = cards_[i];
    const std::uint8_t firmware = result.cards[i].data;
    if (!s.present && wasKnown) publishEvent("card_joined", card, "");
    const bool changed = !s.found || s.firmware != firmware;
    s.firmware = firmware;
    s.found = true;
    s.present = true;
    s.online = true;
    s.known = false;
    s.needsRead = false;
    // A setup follows what may have changed the option byte behind the bridge (a power cut,
    // another card in this place), and a setup does not tell it: it is known once read again.
    s.options.reset();
    if (changed) publishDiscovery(card);
    publishCardInfo(card);
    publishAvailability(card);
  }
  if (!wasKnown || wasSilent || before != count)
    publishEvent("ring", 0, std::to_string(count) + (count == 1 ? " card" : " cards"));
  setupAt_.reset();
  if (stopping) {
    phase_ = Phase::stopping;
  } else {
    phase_ = Phase::running;
    // What the cards hold now goes out once they are read; nothing of before is restored.
    pollWanted_ = true;
  }
  publishInfo();
}

// Every card that was found goes offline and unknown: whatever the cards hold when they
// answer again goes out in full.
void Bridge::cardsOutOfSight() {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    CardState& s = cards_[i];
    if (!s.found) continue;
    s.online = false;
    s.needsRead = false;
    s.known = false;
    forgetCardState(static_cast<std::uint8_t>(i + 1));
    publishAvailability(static_cast<std::uint8_t>(i + 1));
  }
}

void Bridge::ringSilent(const std::string& detail) {
  if (stoppingPhase()) {
    giveUpPulses("the ring does not answer: " + detail);
    phase_ = Phase::stopping;
    return;
  }
  if (phase_ != Phase::ringSilent) publishEvent("ring_silent", 0, detail);
  phase_ = Phase::ringSilent;
  setupAt_ = now() + retryGapMs();
  pollWanted_ = false;
  pollRunning_ = false;
  cardsOutOfSight();
  errors_ += book_.failWaiting("the ring does not answer: " + detail);
  publishInfo();
}

std::int64_t Bridge::retryGapMs() const {
  return config_.pollMs > 0 ? std::min<std::int64_t>(config_.pollMs, kSetupRetryMs) : kSetupRetryMs;
}

// Set up again, but not over and over for a card that answers setups and nothing else.
void Bridge::setupSoon() {
  if (phase_ != Phase::running && phase_ != Phase::settingUp) return;
  phase_ = Phase::settingUp;
  const std::int64_t t = now();
  setupAt_ = recoveries_ > 0 && lastSetupAt_ ? std::max(t, *lastSetupAt_ + retryGapMs()) : t;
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
  for (const card::CardReply& reply : result.cards) {
    if (reply.address == 0 || reply.address > cards_.size() || !cards_[reply.address - 1].present) {
      setupSoon();
      continue;
    }
    seen[reply.address - 1] = true;
    confirmedRelays(reply.address, reply.data);
  }
  // A card that keeps out of broadcasts is read on its own.
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (!seen[i] && cards_[i].present) cards_[i].needsRead = true;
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
    publishAvailability(card);
    setupSoon();
  }
  finishPoll();
}

void Bridge::finishPoll() {
  if (!pollRunning_ || pollWanted_ || phase_ != Phase::running) return;
  for (const CardState& s : cards_)
    if (s.present && s.needsRead) return;
  pollRunning_ = false;
  recoveries_ = 0;
  for (const Pending& waiter : book_.takeRingWaiters())
    book_.answer(waiter, true, okRingReply(ringSize(), waiter.command.id), "");
  publishInfo();
}

void Bridge::commandDone(const card::ActionResult& result) {
  CommandBook::Finished f = book_.finishRunning();
  if (!f.running) return;
  const Pending& pending = *f.running;
  const Command& c = pending.command;
  const bool ok = card::confirmed(result) && !result.cards.empty();
  if (!f.merged.empty()) {
    if (ok) {
      const std::uint8_t relays = result.cards.front().data;
      commandsDone_ += f.merged.size() + 1;
      confirmedRelays(c.card, relays);
      book_.answer(pending, true, okReply(c.card, f.states[0], c.id), "");
      for (std::size_t i = 0; i < f.merged.size(); ++i) {
        const std::uint8_t after = i + 1 == f.merged.size() ? relays : f.states[i + 1];
        book_.answer(f.merged[i], true, okReply(c.card, after, f.merged[i].command.id), "");
      }
      return;
    }
    const std::string error = cardText(c.card) + " did not confirm the command: " + why(result);
    errors_ += f.merged.size() + 1;
    needRead(c.card);
    book_.answer(pending, false, "", error);
    for (const Pending& p : f.merged) book_.answer(p, false, "", error);
    return;
  }
  if (ok) {
    const std::uint8_t relays = result.cards.front().data;
    ++commandsDone_;
    if (c.kind == CommandKind::pulse) {
      const bool onStep = request_.action == CardAction::pulseOn;
      pulses_.add(c.card, c.relays, !onStep, now() + c.pulseMs, false);
    }
    confirmedRelays(c.card, relays);
    book_.answer(pending, true, okReply(c.card, relays, c.id), "");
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
  book_.answer(pending, false, "", error);
}

void Bridge::pulseEndDone(const card::ActionResult& result) {
  const std::uint8_t card = request_.card;
  localPulseEnded(result);
  if (card::confirmed(result) && !result.cards.empty()) {
    const std::int64_t t = now();
    for (const Pulse& p : pulses_.endConfirmed())
      if (p.lineWasLost && t > p.dueMs)
        publishEvent("pulse_end_late", card,
                     relayText(p) + ": ended " + std::to_string(t - p.dueMs) +
                         " ms late, the line to the cards was lost");
    confirmedRelays(card, result.cards.front().data);
    return;
  }
  ++errors_;
  std::vector<Pulse> tried;
  const std::vector<Pulse> givenUp = pulses_.endFailed(tried);
  publishPulseEvents(tried, "pulse_end_failed", why(result) + "; trying again");
  publishPulseEvents(givenUp, "pulse_end_failed", why(result) + "; given up");
  if (!stoppingPhase()) needRead(card);
}

void Bridge::giveUpPulses(const std::string& detail) {
  publishPulseEvents(pulses_.takeIf([](const Pulse&) { return true; }), "pulse_end_failed",
                     detail + "; given up");
}

void Bridge::lineLost(const std::string& detail) {
  lineWasLost_ = true;
  localLineLost(detail);
  errors_ += book_.failWaiting("the line to the cards is lost: " + detail);
  publishPulseEvents(pulses_.lineLost(), "pulse_cut",
                     "stays off: its end would switch it on after the line was lost");
  if (stoppingPhase()) {
    giveUpPulses("the line to the cards is lost: " + detail);
    phase_ = Phase::stopping;
  } else {
    phase_ = Phase::lineDown;
  }
  setupAt_.reset();
  pollWanted_ = false;
  pollRunning_ = false;
  nextPollAt_.reset();
  cardsOutOfSight();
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
  if (s.counted) {
    const auto changed = static_cast<std::uint8_t>(*s.counted ^ relays);
    for (int relay = 0; relay < 8; ++relay)
      if ((changed & (1u << relay)) != 0) ++s.switches[relay];
  }
  s.counted = relays;
  // A pulse whose end went unconfirmed, or was in doubt since the line was lost, is over once
  // the card shows it ended (a power cut ends it too).
  pulses_.cardRead(card, relays);
  publishAvailability(card);
  publishCard(card);
  publishCardStats(card);
}

void Bridge::cardOptions(std::uint8_t card, std::optional<std::uint8_t> options) {
  if (card == 0 || card > cards_.size() || !cards_[card - 1].found) return;
  if (cards_[card - 1].options == options) return;
  cards_[card - 1].options = options;
  // After "offline" nothing retained goes out: a line handed back late changes the record only.
  if (phase_ != Phase::finished) publishCardInfo(card);
}

void Bridge::forgetOptions(std::uint8_t card) {
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (card == 0 || card == i + 1) cardOptions(static_cast<std::uint8_t>(i + 1), std::nullopt);
}

void Bridge::needRead(std::uint8_t card) {
  if (card == 0 || card > cards_.size()) return;
  cards_[card - 1].known = false;
  cards_[card - 1].needsRead = true;
}

void Bridge::removeCard(const Pending& pending) {
  const std::uint8_t card = pending.command.card;
  std::string error;
  if (card > cards_.size() || !cards_[card - 1].found) {
    error = "no " + cardText(card) + " is known to this bridge";
  } else if (cards_[card - 1].present) {
    error = cardText(card) + " is on the ring: only a card that left can be removed";
  }
  if (!error.empty()) {
    ++errors_;
    book_.answer(pending, false, "", error);
    return;
  }
  if (config_.discovery)
    for (int relay = 1; relay <= 8; ++relay) {
      const Retained config = relayRemoval(config_, card, relay);
      broker_.retain(config.topic, config.payload, true);
    }
  const std::string base = "card" + std::to_string(card);
  for (const char* level : {"", "/availability", "/info", "/stats"})
    broker_.retain(bridgeTopic(config_, base + level), "", true);
  for (int relay = 1; relay <= 8; ++relay)
    broker_.retain(bridgeTopic(config_, base + "/relay" + std::to_string(relay)), "", true);
  cards_[card - 1] = CardState{};
  while (!cards_.empty() && !cards_.back().found) cards_.pop_back();
  book_.answer(pending, true, okRingReply(ringSize(), pending.command.id), "");
  publishInfo();
}

// --- publications -----------------------------------------------------------------------

// Replies go to their response topic; errors of commands that asked for none become events,
// at most kErrorEventsPerSecond a second, then one that says how many were left out.
void Bridge::deliverAnswers() {
  const std::int64_t t = now();
  for (Answer& a : book_.takeAnswers()) {
    if (!a.to.responseTopic.empty()) {
      broker_.send(Publication{a.to.responseTopic, a.ok ? a.payload : errorReply(a.error, a.id),
                               false, 1, a.to.correlationData});
    } else if (!a.ok && broker_.errorEventAllowed(t)) {
      broker_.send(Publication{bridgeTopic(config_, "bridge/event"),
                               errorEvent(a.to.topic, a.error, a.id), false, 1, ""});
    }
  }
  if (const std::uint64_t leftOut = broker_.takeLeftOut(t); leftOut > 0)
    broker_.send(
        Publication{bridgeTopic(config_, "bridge/event"), leftOutEvent(leftOut), false, 1, ""});
}

void Bridge::publishEvent(const std::string& kind, int card, const std::string& detail) {
  broker_.send(Publication{bridgeTopic(config_, "bridge/event"), ringEvent(kind, card, detail),
                           false, 1, ""});
}

void Bridge::publishPulseEvents(const std::vector<Pulse>& pulses, const std::string& kind,
                                const std::string& detail) {
  for (const Pulse& p : pulses) publishEvent(kind, p.card, relayText(p) + ": " + detail);
}

void Bridge::publishInfo(bool force) {
  BridgeInfo info{config_.version, config_.port, lineUp(),           {},
                  commandsDone_,   errors_,      broker_.protocol(), broker_.denials()};
  info.lineLent = lentTooLong_;
  for (const CardState& s : cards_)
    if (s.present) info.firmware.push_back(s.firmware);
  broker_.retain(bridgeTopic(config_, "bridge/info"), infoJson(info), force);
}

void Bridge::publishCard(std::uint8_t card, bool force) {
  const CardState& s = cards_[card - 1];
  if (!s.known) return;
  const std::string base = "card" + std::to_string(card);
  broker_.retain(bridgeTopic(config_, base), cardJson(card, s.relays), force);
  for (int relay = 1; relay <= 8; ++relay)
    broker_.retain(bridgeTopic(config_, base + "/relay" + std::to_string(relay)),
                   relayState(s.relays, relay), force);
}

void Bridge::forgetCardState(std::uint8_t card) {
  const std::string base = "card" + std::to_string(card);
  broker_.forget(bridgeTopic(config_, base));
  for (int relay = 1; relay <= 8; ++relay)
    broker_.forget(bridgeTopic(config_, base + "/relay" + std::to_string(relay)));
}

void Bridge::publishAvailability(std::uint8_t card, bool force) {
  broker_.retain(bridgeTopic(config_, "card" + std::to_string(card) + "/availability"),
                 cards_[card - 1].online ? "online" : "offline", force);
}

void Bridge::publishCardInfo(std::uint8_t card, bool force) {
  std::vector<std::string> relays;
  for (int relay = 1; relay <= 8; ++relay) relays.push_back(relayName(config_, card, relay));
  broker_.retain(bridgeTopic(config_, "card" + std::to_string(card) + "/info"),
                 cardInfoJson(card, cardName(config_, card), cards_[card - 1].firmware,
                              cards_[card - 1].options, relays),
                 force);
}

void Bridge::publishCardStats(std::uint8_t card) {
  broker_.retainThrottled(bridgeTopic(config_, "card" + std::to_string(card) + "/stats"),
                          cardStatsJson(card, cards_[card - 1].switches), now());
}

void Bridge::publishBridgeStats() {
  broker_.retainThrottled(
      bridgeTopic(config_, "bridge/stats"),
      bridgeStatsJson(lineStats_.exchanges(), lineStats_.retries(), lineStats_.medianMs()), now());
}

// Discovery configs are large and change only with the card: they are sent, not held.
void Bridge::publishDiscovery(std::uint8_t card) {
  if (!config_.discovery) return;
  for (int relay = 1; relay <= 8; ++relay) {
    const Retained config = relayDiscovery(config_, card, relay, cards_[card - 1].firmware);
    broker_.send(Publication{config.topic, config.payload, true, 1, ""});
  }
}

void Bridge::publishEverything() {
  broker_.retain(willTopic(), phase_ == Phase::finished ? "offline" : "online", true);
  publishInfo(true);
  if (config_.discovery) {
    const Retained bridge = bridgeDiscovery(config_);
    broker_.send(Publication{bridge.topic, bridge.payload, true, 1, ""});
  }
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (!cards_[i].found) continue;
    publishDiscovery(card);
    publishCardInfo(card, true);
    publishAvailability(card, true);
    publishCard(card, true);
    broker_.retain(bridgeTopic(config_, "card" + std::to_string(card) + "/stats"),
                   cardStatsJson(card, cards_[card - 1].switches), true);
  }
  broker_.retain(
      bridgeTopic(config_, "bridge/stats"),
      bridgeStatsJson(lineStats_.exchanges(), lineStats_.retries(), lineStats_.medianMs()), true);
}

}  // namespace schaltix::bridge
