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

// The slash belongs to the comparison: "homeassistant/status" is under "homeassistant",
// "homeassistant2/status" is not.
bool under(const std::string& topic, const std::string& root) {
  return topic == root || topic.compare(0, root.size() + 1, root + "/") == 0;
}

bool relayAction(CardAction a) {
  return a != CardAction::setUpRing && a != CardAction::readOptions && a != CardAction::setOptions;
}

bool switching(CardAction a) { return relayAction(a) && a != CardAction::readRelays; }

bool switches(CommandKind k) {
  return k == CommandKind::setRelays || k == CommandKind::switchOn || k == CommandKind::switchOff ||
         k == CommandKind::toggle || k == CommandKind::pulse;
}

}  // namespace

Bridge::Bridge(BridgeConfig config, Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      setups_(config_.pollMs),
      polls_(config_.pollMs),
      out_(config_),
      rules_(config_.rules),
      powerCuts_(config_.rules),
      covers_(config_.rules) {}

// The "/#" filter also brings back what the bridge publishes itself. receive() drops those
// messages as output topics, after stateOverwritten() has compared them with what was published.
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

std::size_t Bridge::ringSize() const { return cards_.ringSize(); }

// --- inputs -----------------------------------------------------------------------------

void Bridge::brokerConnected(std::string protocol) {
  out_.broker().connected(std::move(protocol));
  publishEverything();
  advance();
}

void Bridge::brokerLost() { out_.broker().lost(); }

void Bridge::subscriptionDenied(const std::string& filter, const std::string& reason) {
  const std::string what = "subscribe " + filter + ": " + reason;
  if (!out_.broker().denied(what)) return;
  out_.event("denied", 0, what);
  publishInfo();
}

void Bridge::publicationDenied(const std::string& topic, const std::string& reason) {
  const std::string what = "publish " + topic + ": " + reason;
  if (!out_.broker().denied(what)) return;
  out_.event("denied", 0, what);
  publishInfo();
}

void Bridge::portOpened() {
  if (phase_ != Phase::lineDown) return;
  phase_ = Phase::settingUp;
  setups_.lineCame(now());
  if (lineWasLost_) out_.event("line_back", 0, config_.port);
  publishInfo();
  advance();
}

void Bridge::portLost(const std::string& why) {
  if (phase_ == Phase::lineDown || phase_ == Phase::finished) return;
  abandonTurn("the line to the cards is lost: " + why);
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

// Counts the error and leaves the answer in the book. It goes out with the next deliverAnswers(),
// which the advance() at the end of receive() runs.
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
  // Even refused, a switching command is a newer word than what a power cut took.
  if (!message.retained && parsed.error.empty() && switches(parsed.command.kind))
    powerCuts_.asked(parsed.command.card);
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
  } else if (c.card != 0 && ringSize() > 0 && !cards_.present(c.card)) {
    refuse(to, c.id, "no " + cardText(c.card) + " on the ring");
  } else if (c.kind == CommandKind::cover) {
    coverCommand(c, to);
  } else {
    const CommandBook::Intake intake = book_.take(c, to, now());
    if (intake == CommandBook::Intake::conflict || intake == CommandBook::Intake::full) ++errors_;
    if (intake == CommandBook::Intake::fresh) {
      Pending pending{c, {to}, whatItAsks(c), ++arrivals_};
      if (c.kind == CommandKind::rescan || c.kind == CommandKind::poll) {
        ringRequest(std::move(pending));
      } else {
        book_.queue(std::move(pending));
      }
    }
  }
  advance();
}

// A rescan or poll asked for: one pending at most, and not sooner than kRingRequestGapMs
// after the last, however often it is asked. Each asker is answered once the ring is read.
void Bridge::ringRequest(Pending pending) {
  const std::int64_t t = now();
  if (pending.command.kind == CommandKind::rescan) {
    setups_.rescan(t, phase_ == Phase::running);
  } else {
    polls_.request(t);
  }
  book_.waitForRing(std::move(pending));
}

// A message on a retained topic of ours that is not what we published there: someone else
// wrote it. It goes out again at the next confirmed read.
void Bridge::stateOverwritten(const Message& message) {
  const std::string* held = out_.broker().held(message.topic);
  if (held != nullptr && *held != message.payload) out_.broker().forget(message.topic);
}

// Every outcome comes back here, whoever asked: the line's failure ends every kind of turn
// alike; otherwise what the card said is learnt, and then whoever waited is answered.
void Bridge::cardDone(const card::ActionResult& result) {
  if (turn_.state != TurnState::out) return;
  lineStats_.record(now() - turn_.outAtMs, result.tries);
  // Confirmed, the action took its relays over on each card that answered: the ends of their
  // pulses are void.
  if (card::confirmed(result) && turn_.takeOver != 0)
    for (const card::CardReply& reply : result.cards)
      pulses_.drop(turn_.request.card != 0 ? turn_.request.card : reply.address, turn_.takeOver);
  if (!card::confirmed(result)) maybeSwitchedOn(turn_.request);
  if (result.outcome == card::Outcome::lineFailed) {
    if (turn_.purpose == Purpose::local) localDone(turn_, result);
    abandonTurn("the line to the cards failed: " + why(result));
    lineLost(why(result));
    out_.lineStats(lineStats_, now());
    advance();
    return;
  }
  if (firstFrameDone(result)) {
    finishPoll();
    out_.lineStats(lineStats_, now());
    advance();
    return;
  }
  const Turn turn = std::exchange(turn_, Turn{});
  switch (turn.purpose) {
    case Purpose::setup:
      setupDone(result);
      if (phase_ == Phase::ringSilent) local_.answerWaiting(result);
      break;
    case Purpose::poll:
      pollDone(result);
      break;
    case Purpose::read:
      readDone(turn.request, result);
      break;
    case Purpose::command:
      commandDone(turn, result);
      break;
    case Purpose::pulseEnd:
      pulseEndDone(turn.request, result);
      break;
    case Purpose::local:
      localDone(turn, result);
      break;
    case Purpose::rule:
      ruleDone(turn, result);
      break;
    case Purpose::cover:
      coverDone(turn, result);
      break;
  }
  // Any answer may have told the last card a poll still had to read: a command's as well.
  finishPoll();
  out_.lineStats(lineStats_, now());
  advance();
}

void Bridge::tick() { advance(); }

void Bridge::stop() {
  if (stoppingPhase() || phase_ == Phase::finished) return;
  errors_ += book_.failWaiting("the bridge is stopping");
  dropHeld("the bridge is stopping");
  broken_.clear();
  powerCuts_.forget(0);
  // A cover that moves stops where it is, its relays off before "offline".
  covers_.stopAll(now());
  // The pulses' ends are the bridge's own now: the stop writes them before "offline".
  local_.refuseWaiting("the bridge stopped before it was sent", false, knownRing());
  if (turn_.state == TurnState::picked) {
    // Picked but not run: a command is refused as any waiting one, a read is not needed.
    switch (turn_.purpose) {
      case Purpose::command:
        if (const Pending* p = book_.runningCommand()) book_.forget(p->command.id);
        for (const Pending& p : book_.merged()) book_.forget(p.command.id);
        failRunning("the bridge is stopping");
        turn_ = Turn{};
        break;
      case Purpose::poll:
      case Purpose::read:
      case Purpose::rule:
      case Purpose::cover:
        turn_ = Turn{};
        break;
      case Purpose::local:
        local_.abandonRunning("the bridge stopped before it was sent", false, knownRing());
        turn_ = Turn{};
        break;
      default:
        break;
    }
  }
  // An end that would switch a relay on as the bridge goes: the relay stays off instead.
  out_.pulseEvents(pulses_.takeIf([](const Pulse& p) { return p.restoreOn && !p.running; }),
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
      if (phase_ == Phase::stopping && turn_.purpose == Purpose::setup &&
          turn_.state == TurnState::picked)
        turn_ = Turn{};
      break;
    default:
      break;
  }
  advance();
}

// --- outputs ----------------------------------------------------------------------------

std::vector<Publication> Bridge::takePublications() { return out_.broker().take(); }

std::optional<CardRequest> Bridge::nextRequest() {
  if (turn_.state != TurnState::picked) return std::nullopt;
  turn_.state = TurnState::out;
  turn_.outAtMs = now();
  lastTurn_ = turn_.kind;
  // An action takes its relays over from pulses when it goes out, not when it is picked: one
  // picked and then refused (a stop, a lost line) leaves the pulses' ends to come. Once out, the
  // card may have switched whatever comes back, so an end that would switch a relay on goes now.
  // An end that switches off waits for the action's answer (cardDone): a card that never took
  // the frame still holds what the pulse switched on, and the card library switches an
  // unconfirmed pulse's relays off again.
  if (const std::uint8_t bits = turn_.takeOver; bits != 0) {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      const auto card = static_cast<std::uint8_t>(i + 1);
      if (turn_.request.card != card && !(turn_.request.card == 0 && cards_.present(card)))
        continue;
      pulses_.takeIf(
          [&](const Pulse& p) { return p.card == card && (p.relay & bits) != 0 && p.restoreOn; });
    }
  }
  return turn_.request;
}

std::optional<std::int64_t> Bridge::nextDeadline() const {
  if (turn_.state != TurnState::none || phase_ == Phase::finished) return std::nullopt;
  std::optional<std::int64_t> next = out_.broker().nextDeadline();
  // Lent, nothing of the line's is due until it is back.
  if (line_ != LineHolder::bridge) return next;
  auto consider = [&next](std::optional<std::int64_t> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  switch (phase_) {
    case Phase::running:
      consider(pulses_.nextDue([this](std::uint8_t card) { return cards_.waitsForRead(card); }));
      for (const auto& [card, h] : held_) consider(h.dueMs);
      consider(rules_.nextLimit([this](std::uint8_t card) { return limitWritable(card); }));
      consider(coverDeadline());
      consider(polls_.nextAt());
      consider(setups_.rescanAt());
      break;
    case Phase::settingUp:
    case Phase::ringSilent:
      consider(setups_.dueAt());
      break;
    default:
      break;
  }
  return next;
}

// --- choosing the next turn ---------------------------------------------------------------

void Bridge::advance() {
  settleLocalPulses();
  publishCovers();
  if (turn_.state == TurnState::none && phase_ != Phase::finished && !startNext() &&
      stoppingPhase()) {
    out_.answers(book_.takeAnswers(), now());
    out_.broker().flush(now());
    out_.broker().retain(willTopic(), "offline", true);
    phase_ = Phase::finished;
    return;
  }
  if (phase_ != Phase::finished) out_.broker().flush(now());
  out_.answers(book_.takeAnswers(), now());
}

bool Bridge::rescanDue(std::int64_t t) const {
  return phase_ == Phase::running && setups_.rescanDue(t);
}

bool Bridge::startNext() {
  const std::int64_t t = now();
  // Nothing starts while the line is lent; claiming the turn keeps everything else waiting.
  if (line_ != LineHolder::bridge) return true;
  switch (phase_) {
    case Phase::lineDown:
    case Phase::finished:
      return false;
    case Phase::stopping:
      return startCoverFrame(t) || startDuePulse(t);
    case Phase::stoppingSetUp:
    case Phase::settingUp:
    case Phase::ringSilent:
      return startSetup(t);
    case Phase::running:
      break;
  }
  // What the rules switch of their own accord goes first, then an interlock's last frame.
  if (startRuleWrite(t) || startCoverFrame(t) || startHeld(t) || startRestore()) return true;
  const auto waitsForRead = [this](std::uint8_t card) { return cards_.waitsForRead(card); };
  while (true) {
    Waiting w;
    const std::optional<std::int64_t> pulseAt = pulses_.nextDue(waitsForRead);
    w.pulseEndDue = pulseAt && *pulseAt <= t;
    w.readBackDue = polls_.step() == PollPlan::Step::readBack;
    // An interlock's pause holds back what is asked of its card (or of every card) until its
    // last frame went; the other cards' go in their order.
    const auto goes = [this](std::uint8_t card) { return !heldBack(card); };
    if (const Pending* p = book_.firstThat(goes)) w.command = p->arrival;
    for (const LocalWork& l : local_.queue) {
      if (!goes(l.step == LocalWork::Step::ring ? 0 : l.request.card)) continue;
      w.local = l.arrival;
      break;
    }
    w.pollDue = rescanDue(t) || cards_.firstToRead() || polls_.broadcastDue(t);
    w.last = lastTurn_;
    const TurnKind kind = nextTurn(w);
    switch (kind) {
      case TurnKind::none:
        return false;
      case TurnKind::pulseEnd:
        return startDuePulse(t);
      case TurnKind::readBack:
      case TurnKind::poll:
        if (kind == TurnKind::poll && rescanDue(t)) {
          phase_ = Phase::settingUp;
          setups_.takeRescan(t);
          return startSetup(t);
        }
        if (const std::optional<std::uint8_t> card = cards_.firstToRead()) {
          start(Purpose::read, kind, {CardAction::readRelays, *card, 0});
        } else {
          startPoll(kind);
        }
        return true;
      case TurnKind::command:
        if (startCommand(*w.command)) return true;
        break;
      case TurnKind::local:
        if (startLocal(*w.local)) return true;
        break;
    }
  }
}

bool Bridge::startSetup(std::int64_t t) {
  // A local request does not wait for the retry: a run of its own would set up now.
  const std::optional<std::int64_t> at = setups_.dueAt();
  if (phase_ != Phase::stoppingSetUp && (!at || t < *at) && local_.queue.empty()) return false;
  setups_.started(t);
  start(Purpose::setup, TurnKind::none, {CardAction::setUpRing, 0, 0});
  return true;
}

bool Bridge::startDuePulse(std::int64_t t) {
  const auto request = pulses_.startDue(
      t, stoppingPhase(), [this](std::uint8_t card) { return cards_.waitsForRead(card); });
  if (!request) return false;
  if (endBreaksInterlock(*request)) {
    out_.pulseEvents(pulses_.takeIf([](const Pulse& p) { return p.running; }), "pulse_cut",
                     "stays off: its interlock holds another relay of its group on, or in its "
                     "pause");
    return startDuePulse(t);
  }
  start(Purpose::pulseEnd, TurnKind::pulseEnd, *request);
  return true;
}

void Bridge::startPoll(TurnKind kind) {
  polls_.broadcastStarted(now());
  start(Purpose::poll, kind, {CardAction::readRelays, 0, 0});  // every card at once
}

void Bridge::start(Purpose purpose, TurnKind kind, CardRequest request, std::uint8_t takeOver) {
  turn_ = Turn{};
  turn_.state = TurnState::picked;
  turn_.purpose = purpose;
  turn_.request = request;
  turn_.takeOver = takeOver;
  turn_.kind = kind;
}

// The command that came as `arrival` goes out, with those for the same card right behind it
// merged in; false when it was answered at once instead.
bool Bridge::startCommand(std::uint64_t arrival) {
  Pending pending = book_.popArrival(arrival);
  Command& c = pending.command;
  if (!cards_.present(c.card)) {
    ++errors_;
    book_.answer(pending, false, "", "no " + cardText(c.card) + " on the ring");
    return false;
  }
  CardRequest request{CardAction::readRelays, c.card, c.relays};
  std::uint8_t takeOver = 0;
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
        const std::optional<std::uint8_t> known = cards_.relays(c.card);
        c.pulseState = known && (*known & c.relays) == c.relays ? PulseState::off : PulseState::on;
      }
      request.action = c.pulseState == PulseState::on ? CardAction::pulseOn : CardAction::switchOff;
      if (c.pulseState == PulseState::on) c.pulseMs = rules_.pulseMs(c.card, c.relays, c.pulseMs);
      break;
    }
    case CommandKind::read:
    case CommandKind::rescan:
    case CommandKind::poll:
    case CommandKind::remove:
    case CommandKind::cover:
      request.relays = 0;
      break;
  }
  const std::uint8_t card = c.card;
  if (switching(request.action)) powerCuts_.asked(card);
  const bool pulse = c.kind == CommandKind::pulse;
  const std::uint32_t pulseMs = c.pulseMs;
  // An interlocked card takes its commands one by one, each through the rule.
  const std::uint64_t mergeBefore = rules_.interlocked(card) ? 0
                                    : local_.queue.empty()   ? UINT64_MAX
                                                             : local_.queue.front().arrival;
  const std::optional<std::uint8_t> merged =
      book_.startRunning(std::move(pending), cards_.relays(card), mergeBefore);
  if (merged) {
    for (const Pending& p : book_.merged())
      takeOver |= p.command.kind == CommandKind::setRelays ? 0xFF : p.command.relays;
    request = {CardAction::setRelays, card, *merged};
  }
  const Guarded g = guard(request);
  if (!g.error.empty()) {
    failRunning(g.error);
    return false;
  }
  Turn t;
  t.purpose = Purpose::command;
  t.takeOver = takeOver;
  t.startsPulse = pulse;
  t.pulseMs = pulseMs;
  return startGuarded(std::move(t), TurnKind::command, request, g);
}

// The turn picked or out is lost with the line. A pulse's on step that went out may have
// switched all the same: its end is kept, to be written if the card still holds it on when
// read again.
void Bridge::abandonTurn(const std::string& error) {
  const bool out = turn_.state == TurnState::out;
  if (out && turn_.startsPulse && turn_.request.action == CardAction::pulseOn)
    keepUnverifiedEnd(turn_.request.card, turn_.request.relays, turn_.pulseMs);
  if (turn_.purpose == Purpose::local) local_.abandonRunning(error, out, knownRing());
  if (turn_.purpose == Purpose::command && turn_.state != TurnState::none) {
    if (!out) {
      if (const Pending* p = book_.runningCommand()) book_.forget(p->command.id);
      for (const Pending& m : book_.merged()) book_.forget(m.command.id);
    }
    failRunning(error);
  }
  turn_ = Turn{};
}

void Bridge::keepUnverifiedEnd(std::uint8_t card, std::uint8_t relays, std::uint32_t pulseMs) {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    if ((card == 0 && cards_.present(n)) || card == n)
      pulses_.add(n, relays, false, now() + pulseMs, true);
  }
}

// Each merged command is an error of its own with its own answer. With nothing running this does
// nothing.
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

void Bridge::learn(const CardRequest& request, const card::ActionResult& result) {
  const auto cardOf = [&](const card::CardReply& reply) {
    return request.card != 0 ? request.card : reply.address;
  };
  if (card::confirmed(result)) {
    for (const card::CardReply& reply : result.cards) {
      if (relayAction(request.action)) confirmedRelays(cardOf(reply), reply.data);
      if (request.action == CardAction::readOptions) cardOptions(cardOf(reply), reply.data);
    }
    return;
  }
  // The card may have switched, or taken the byte, all the same: nothing goes out until it is
  // read again.
  if (switching(request.action) && !stoppingPhase()) needRead(request.card);
  if (request.action == CardAction::setOptions) forgetOptions(request.card);
}

void Bridge::pulseStarted(const Turn& turn, const card::ActionResult& result,
                          std::uint32_t pulseMs) {
  if (!turn.startsPulse || !card::confirmed(result) || result.cards.empty()) return;
  const CardRequest& r = turn.asked ? *turn.asked : turn.request;
  // Its end is a pulse of the bridge's: on time, by a stop, or taken over by a command.
  for (const card::CardReply& reply : result.cards)
    pulses_.add(r.card != 0 ? r.card : reply.address, r.relays, r.action != CardAction::pulseOn,
                now() + pulseMs, false, turn.owner);
}

void Bridge::setupDone(const card::ActionResult& result) {
  if (!card::confirmed(result) || result.cards.empty()) {
    ringSilent(why(result));
    return;
  }
  const bool stopping = stoppingPhase();
  const bool wasSilent = phase_ == Phase::ringSilent;
  const std::size_t before = ringSize();
  std::vector<std::uint8_t> firmware;
  for (const card::CardReply& reply : result.cards) firmware.push_back(reply.data);
  const std::size_t count = firmware.size();
  const CardModel::Setup setup = cards_.setUp(firmware);
  // A card set up again may have lost its power, and its relays with it, unseen.
  rules_.unseenAll();
  for (const std::uint8_t card : setup.left) {
    // It keeps its entities: they go only when someone asks (bridge/request/remove).
    out_.event("card_left", card, "");
    powerCuts_.forget(card);
    publishAvailability(card);
    publishCardInfo(card);
  }
  // A pulse on a card that left cannot be ended: nothing is there to take its frame.
  out_.pulseEvents(pulses_.takeIf([&](const Pulse& p) { return p.card > count; }), "pulse_cut",
                   "the card left the ring");
  auto listed = [](const std::vector<std::uint8_t>& cards, std::uint8_t card) {
    return std::find(cards.begin(), cards.end(), card) != cards.end();
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (listed(setup.joined, card)) out_.event("card_joined", card, "");
    if (listed(setup.changed, card)) out_.discovery(card, &cards_.at(card));
    publishCardInfo(card);
    publishAvailability(card);
  }
  if (!setup.ringWasKnown || wasSilent || before != count)
    out_.event("ring", 0, std::to_string(count) + (count == 1 ? " card" : " cards"));
  setups_.answered();
  if (stopping) {
    phase_ = Phase::stopping;
  } else {
    phase_ = Phase::running;
    // What the cards hold now goes out once they are read; nothing of before is restored.
    polls_.readBack();
    armPowerCuts(count);
  }
  publishInfo();
}

// Every card that was found goes offline and unknown: whatever the cards hold when they
// answer again goes out in full.
void Bridge::cardsOutOfSight() {
  for (const std::uint8_t card : cards_.outOfSight()) {
    rules_.unseen(card);
    covers_.lost(card);
    out_.forgetState(card);
    publishAvailability(card);
  }
}

void Bridge::ringSilent(const std::string& detail) {
  if (stoppingPhase()) {
    giveUpPulses("the ring does not answer: " + detail);
    phase_ = Phase::stopping;
    return;
  }
  if (phase_ != Phase::ringSilent) out_.event("ring_silent", 0, detail);
  phase_ = Phase::ringSilent;
  dropHeld("the ring does not answer: " + detail);
  broken_.clear();
  setups_.silent(now());
  polls_.reset();
  cardsOutOfSight();
  errors_ += book_.failWaiting("the ring does not answer: " + detail);
  publishInfo();
}

// Set up again, but not over and over for a card that answers setups and nothing else.
void Bridge::setupSoon() {
  if (phase_ != Phase::running && phase_ != Phase::settingUp) return;
  phase_ = Phase::settingUp;
  setups_.soon(now());
  // The cards may have lost their power: a cover that moved may have stopped anywhere.
  covers_.lost(0);
}

void Bridge::pollDone(const card::ActionResult& result) {
  if (!card::confirmed(result)) {
    // Silence, or answers that do not add up: cards that lost power forget their address.
    out_.event("poll_failed", 0, why(result));
    polls_.ended(now());
    setupSoon();
    return;
  }
  std::vector<bool> seen(cards_.size(), false);
  for (const card::CardReply& reply : result.cards) {
    if (!cards_.present(reply.address)) {
      setupSoon();
      continue;
    }
    seen[reply.address - 1] = true;
    confirmedRelays(reply.address, reply.data);
  }
  // A card that keeps out of broadcasts is read on its own.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (!seen[i] && cards_.present(card)) cards_.readAgain(card);
  }
  finishPoll();
}

void Bridge::readDone(const CardRequest& request, const card::ActionResult& result) {
  const std::uint8_t card = request.card;
  if (cards_.find(card) == nullptr) return;
  if (card::confirmed(result) && !result.cards.empty()) {
    confirmedRelays(card, result.cards.front().data);
  } else {
    if (cards_.silent(card)) out_.event("card_silent", card, why(result));
    publishAvailability(card);
    setupSoon();
  }
  finishPoll();
}

void Bridge::finishPoll() {
  if (polls_.step() != PollPlan::Step::reading || phase_ != Phase::running) return;
  if (cards_.firstToRead()) return;
  polls_.ended(now());
  setups_.polled();
  for (const Pending& waiter : book_.takeRingWaiters())
    book_.answer(waiter, true, okRingReply(ringSize(), waiter.command.id), "");
  publishInfo();
}

void Bridge::commandDone(const Turn& turn, const card::ActionResult& result) {
  CommandBook::Finished f = book_.finishRunning();
  if (!f.running) return;
  const Pending& pending = *f.running;
  const Command& c = pending.command;
  const bool ok = card::confirmed(result) && !result.cards.empty();
  if (ok) {
    const std::uint8_t relays = result.cards.front().data;
    commandsDone_ += f.merged.size() + 1;
    learn(turn.request, result);
    pulseStarted(turn, result, turn.pulseMs);
    book_.answer(pending, true,
                 okReply(c.card, f.merged.empty() ? relays : f.states[0], c.id, turn.switchedOff),
                 "");
    for (std::size_t i = 0; i < f.merged.size(); ++i) {
      const std::uint8_t after = i + 1 == f.merged.size() ? relays : f.states[i + 1];
      book_.answer(f.merged[i], true, okReply(c.card, after, f.merged[i].command.id), "");
    }
    return;
  }
  errors_ += f.merged.size() + 1;
  const std::string detail = why(result);
  std::string error;
  if (!f.merged.empty()) {
    error = cardText(c.card) + " did not confirm the command: " + detail;
  } else if (c.kind == CommandKind::read) {
    error = cardText(c.card) + " did not answer: " + detail;
  } else if (result.outcome == card::Outcome::unexplained) {
    error = cardText(c.card) + "'s relays changed in a way the command does not explain: " + detail;
  } else {
    error = cardText(c.card) + " did not confirm the command: " + detail;
  }
  // The card may have switched all the same: nothing goes out until it is read again.
  needRead(c.card);
  book_.answer(pending, false, "", error);
  for (const Pending& p : f.merged) book_.answer(p, false, "", error);
}

void Bridge::pulseEndDone(const CardRequest& request, const card::ActionResult& result) {
  const std::uint8_t card = request.card;
  local_.pulseEnded(pulses_.all(), result);
  if (card::confirmed(result) && !result.cards.empty()) {
    const std::int64_t t = now();
    for (const Pulse& p : pulses_.endConfirmed())
      if (p.lineWasLost && t > p.dueMs)
        out_.event("pulse_end_late", card,
                   relayText(p) + ": ended " + std::to_string(t - p.dueMs) +
                       " ms late, the line to the cards was lost");
    confirmedRelays(card, result.cards.front().data);
    return;
  }
  ++errors_;
  std::vector<Pulse> tried;
  const std::vector<Pulse> givenUp = pulses_.endFailed(tried);
  out_.pulseEvents(tried, "pulse_end_failed", why(result) + "; trying again");
  out_.pulseEvents(givenUp, "pulse_end_failed", why(result) + "; given up");
  if (!stoppingPhase()) needRead(card);
}

void Bridge::giveUpPulses(const std::string& detail) {
  out_.pulseEvents(pulses_.takeIf([](const Pulse&) { return true; }), "pulse_end_failed",
                   detail + "; given up");
}

void Bridge::lineLost(const std::string& detail) {
  lineWasLost_ = true;
  // Unplugged, the card may have been driven by anyone: nothing of before comes back.
  powerCuts_.forget(0);
  dropHeld("the line to the cards is lost: " + detail);
  broken_.clear();
  local_.lineLost(detail, knownRing());
  errors_ += book_.failWaiting("the line to the cards is lost: " + detail);
  out_.pulseEvents(pulses_.lineLost(), "pulse_cut",
                   "stays off: its end would switch it on after the line was lost");
  if (stoppingPhase()) {
    giveUpPulses("the line to the cards is lost: " + detail);
    phase_ = Phase::stopping;
  } else {
    phase_ = Phase::lineDown;
  }
  setups_.lineLost();
  polls_.reset();
  cardsOutOfSight();
  out_.event("line_lost", 0, detail);
  publishInfo();
}

void Bridge::confirmedRelays(std::uint8_t card, std::uint8_t relays) {
  if (!cards_.confirm(card, relays)) return;
  rules_.seen(card, relays, now());
  checkGroups(card, relays);
  coverSeen(card, relays);
  // A pulse whose end went unconfirmed, or was in doubt since the line was lost, is over once
  // the card shows it ended (a power cut ends it too).
  pulses_.cardRead(card, relays);
  publishAvailability(card);
  out_.state(card, cards_.at(card));
  out_.cardStats(card, cards_.at(card), now());
  watchPowerCut(card, relays);
}

void Bridge::cardOptions(std::uint8_t card, std::optional<std::uint8_t> options) {
  if (!cards_.setOptions(card, options)) return;
  // After "offline" nothing retained goes out: a line handed back late changes the record only.
  if (phase_ != Phase::finished) publishCardInfo(card);
}

// Card 0 stands for all cards.
void Bridge::forgetOptions(std::uint8_t card) {
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (card == 0 || card == i + 1) cardOptions(static_cast<std::uint8_t>(i + 1), std::nullopt);
}

void Bridge::needRead(std::uint8_t card) { cards_.doubt(card); }

void Bridge::removeCard(const Pending& pending) {
  const std::uint8_t card = pending.command.card;
  const CardState* s = cards_.find(card);
  std::string error;
  if (s == nullptr || !s->found()) {
    error = "no " + cardText(card) + " is known to this bridge";
  } else if (s->present()) {
    error = cardText(card) + " is on the ring: only a card that left can be removed";
  }
  if (!error.empty()) {
    ++errors_;
    book_.answer(pending, false, "", error);
    return;
  }
  out_.removal(card);
  cards_.remove(card);
  book_.answer(pending, true, okRingReply(ringSize(), pending.command.id), "");
  publishInfo();
}

// --- publications -----------------------------------------------------------------------

BridgeInfo Bridge::info() const {
  BridgeInfo info{
      config_.version,          config_.port,           lineUp(), {}, commandsDone_, errors_,
      out_.broker().protocol(), out_.broker().denials()};
  info.lineLent = line_ == LineHolder::overstayed;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const CardState& s = cards_.at(static_cast<std::uint8_t>(i + 1));
    if (s.present()) info.firmware.push_back(s.firmware);
  }
  return info;
}

void Bridge::publishInfo(bool force) { out_.info(info(), force); }

void Bridge::publishCardInfo(std::uint8_t card) { out_.cardInfo(card, cards_.at(card)); }

void Bridge::publishAvailability(std::uint8_t card) { out_.availability(card, cards_.at(card)); }

void Bridge::publishEverything() {
  out_.everything(phase_ != Phase::finished, info(), cards_, lineStats_);
}

void Bridge::announce(const std::string& kind, std::uint8_t card, const std::string& detail) {
  out_.event(kind, card, detail);
  notices_.push_back(cardText(card) + ": " + detail);
}

}  // namespace schaltix::bridge
