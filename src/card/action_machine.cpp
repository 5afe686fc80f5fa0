#include "card/action_machine.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "card/blocking_drive.h"

namespace schaltix::card {

namespace {

std::string commandText(std::uint8_t command) {
  static constexpr const char* kNames[] = {"no operation", "setup",         "get port",
                                           "set port",     "get options",   "set options",
                                           "set single",   "delete single", "toggle"};
  std::string text = "command " + std::to_string(command);
  if (command < std::size(kNames)) text += std::string(" (") + kNames[command] + ")";
  return text;
}

std::string cardText(std::uint8_t address) { return "card " + std::to_string(address); }

std::string hexByte(std::uint8_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0x0F];
}

std::string triesText(int tries) {
  return " (" + std::to_string(tries) + (tries == 1 ? " try)" : " tries)");
}

ActionResult ended(Outcome outcome, std::string detail) {
  ActionResult result;
  result.outcome = outcome;
  result.detail = std::move(detail);
  return result;
}

ActionResult confirmedWith(std::vector<CardReply> cards) {
  ActionResult result;
  result.outcome = Outcome::confirmed;
  result.cards = std::move(cards);
  return result;
}

ActionResult lineFailed(PortError error, std::string detail) {
  ActionResult result = ended(Outcome::lineFailed, std::move(detail));
  result.portError = std::move(error);
  return result;
}

// "card 1, command 2 (get port): no card answered"; an answer that was right in itself but not
// what the action needed has "no confirmed answer".
ActionResult exchangeFailure(const CardExchange& exchanged, std::uint8_t command,
                             std::uint8_t address) {
  const std::string who =
      (address == kBroadcastAddress ? std::string("every card") : cardText(address)) + ", " +
      commandText(command) + ": ";
  const std::string what = *exchanged.detail != 0 ? exchanged.detail : "no confirmed answer";
  if (exchanged.status == CardStatus::portFailed)
    return lineFailed(exchanged.portError, who + what);
  return ended(Outcome::notConfirmed, who + what);
}

ActionResult exchangeResult(const CardExchange& exchanged, std::uint8_t command,
                            std::uint8_t address) {
  if (exchanged.status == CardStatus::ok) return confirmedWith(exchanged.replies);
  return exchangeFailure(exchanged, command, address);
}

// A result not confirmed after its tries says how many there were.
ActionResult countingTries(ActionResult result) {
  if (result.outcome == Outcome::notConfirmed) result.detail += triesText(result.tries);
  return result;
}

// The relays of `address` in a read-back, or nothing when the card is not among the answers.
const CardReply* replyOf(const std::vector<CardReply>& replies, std::uint8_t address) {
  for (const CardReply& reply : replies)
    if (reply.address == address) return &reply;
  return nullptr;
}

enum class Taken { yes, no, neither };

// Toggling is its own inverse, so the relays read back tell apart a toggle that was taken
// (before xor relays) from one that was not (before); anything else is a change that no
// toggle of ours explains, and is reported rather than guessed at.
Taken toggleTaken(std::uint8_t before, std::uint8_t now, std::uint8_t relays) {
  if (now == static_cast<std::uint8_t>(before ^ relays)) return Taken::yes;
  if (now == before) return Taken::no;
  return Taken::neither;
}

ActionResult unexplained(std::uint8_t address, std::uint8_t before, std::uint8_t now) {
  return ended(Outcome::unexplained, cardText(address) + ": its relays went from " +
                                         hexByte(before) + " to " + hexByte(now) +
                                         ", which the toggle does not explain");
}

ActionResult readBackFailed(ActionResult readBack) {
  readBack.detail =
      "the answer to the toggle was lost and reading the relays back failed: " + readBack.detail;
  return readBack;
}

}  // namespace

ActionMachine::ActionMachine(const ActionRequest& request, std::uint32_t inactivityMs,
                             std::uint32_t answerDelayMs)
    : request_(request),
      inactivityMs_(inactivityMs),
      stage_(Stage::settingUp),
      conversation_(Conversation::setup(inactivityMs, answerDelayMs)) {
  const std::uint8_t card = request.card;
  const std::uint8_t relays = request.relays;
  switch (request.action) {
    case ActionKind::setUpRing:
      setupTries_ = 1;
      break;
    case ActionKind::readRelays:
      startRepeated(Stage::exchanging, kGetPort, card, 0);
      break;
    case ActionKind::setRelays:
      startRepeated(Stage::exchanging, kSetPort, card, relays);
      break;
    case ActionKind::switchOn:
      startRepeated(Stage::exchanging, kSetSingle, card, relays);
      break;
    case ActionKind::switchOff:
    case ActionKind::pulseOff:
      startRepeated(Stage::exchanging, kDeleteSingle, card, relays);
      break;
    case ActionKind::toggleOnce:
      // The relays before, so that a lost answer can be decided by reading them again.
      startRepeated(Stage::readingBefore, kGetPort, card, 0);
      break;
    case ActionKind::pulseOn:
      startRepeated(Stage::switchingOn, kSetSingle, card, relays);
      break;
    case ActionKind::readOptions:
      startRepeated(Stage::exchanging, kGetOptions, card, 0);
      break;
    case ActionKind::setOptions:
      startRepeated(Stage::exchanging, kSetOptions, card, relays);
      break;
  }
}

LineStep ActionMachine::step() const {
  if (stage_ == Stage::finished) return {};
  return conversation_.step();
}

void ActionMachine::portDone(const PortError& error, std::int64_t nowMs) {
  if (stage_ == Stage::finished) return;
  conversation_.portDone(error, nowMs);
  advance();
}

void ActionMachine::readDone(const PortError& error, std::string_view bytes, std::int64_t nowMs) {
  if (stage_ == Stage::finished) return;
  conversation_.readDone(error, bytes, nowMs);
  advance();
}

void ActionMachine::advance() {
  if (!conversation_.finished()) return;
  // Copied: what comes next replaces the conversation.
  const CardExchange done = conversation_.result();
  switch (stage_) {
    case Stage::settingUp:
      setupEnded(done);
      break;
    case Stage::toggling:
      toggled(done);
      break;
    case Stage::exchanging:
    case Stage::readingBefore:
    case Stage::readingBack:
    case Stage::switchingOn:
    case Stage::undoing: {
      ActionResult result;
      if (repeatedEnded(done, result)) repeatedDone(std::move(result));
      break;
    }
    case Stage::finished:
      break;
  }
}

void ActionMachine::startRepeated(Stage stage, std::uint8_t command, std::uint8_t address,
                                  std::uint8_t data) {
  stage_ = stage;
  repeated_ = {command, address, data, 0};
  sendAgain();
}

void ActionMachine::sendAgain() {
  ++repeated_.made;
  conversation_ = Conversation::exchange(repeated_.command, repeated_.address, repeated_.data,
                                         inactivityMs_, conversation_.answerDelayMs());
}

// A try at a time until one is confirmed, the line fails, or the tries have been made; the
// last try's result is the command's, with the count of tries made.
bool ActionMachine::repeatedEnded(const CardExchange& done, ActionResult& result) {
  ActionResult last = exchangeResult(done, repeated_.command, repeated_.address);
  last.tries = repeated_.made;
  if (last.outcome == Outcome::notConfirmed && repeated_.made < kTries) {
    sendAgain();
    return false;
  }
  result = countingTries(std::move(last));
  return true;
}

// A line that stays silent has no card on it, and sending the frame again would only make the
// run longer; an answer that was wrong or stopped short is worth another try.
void ActionMachine::setupEnded(const CardExchange& done) {
  ActionResult last;
  bool worthAnother = true;
  if (done.status == CardStatus::ok && !done.replies.empty()) {
    last = confirmedWith(done.replies);
  } else if (done.status == CardStatus::portFailed) {
    last = lineFailed(done.portError, done.detail);
  } else {
    last = ended(Outcome::notConfirmed, done.detail);
    worthAnother = !(done.status == CardStatus::noAnswer && done.replies.empty());
  }
  last.tries = setupTries_;
  if (last.outcome == Outcome::notConfirmed && worthAnother && setupTries_ < kTries) {
    ++setupTries_;
    conversation_ = Conversation::setup(inactivityMs_, conversation_.answerDelayMs());
    return;
  }
  finish(countingTries(std::move(last)));
}

void ActionMachine::repeatedDone(ActionResult result) {
  const std::uint8_t card = request_.card;
  switch (stage_) {
    case Stage::exchanging:
      // The answer to a set carries no data: the byte is the one the card took.
      if (request_.action == ActionKind::setRelays || request_.action == ActionKind::setOptions)
        for (CardReply& reply : result.cards) reply.data = request_.relays;
      finish(std::move(result));
      break;
    case Stage::readingBefore: {
      if (!confirmed(result)) return finish(std::move(result));
      std::vector<CardReply> cards = result.cards;
      if (card != kBroadcastAddress) {
        const CardReply* own = replyOf(result.cards, card);
        if (own == nullptr)
          return finish(ended(Outcome::notConfirmed, cardText(card) + " did not give its relays"));
        cards = {*own};
      }
      ToggleRound round;
      round.address = card;
      round.before = std::move(cards);
      round.tries = kTries;
      rounds_.push_back(std::move(round));
      startToggle();
      break;
    }
    case Stage::readingBack:
      readBack(std::move(result));
      break;
    case Stage::switchingOn:
      if (confirmed(result)) return finish(std::move(result));
      // The card may have switched on although its answer never came.
      on_ = std::move(result);
      startRepeated(Stage::undoing, kDeleteSingle, card, request_.relays);
      break;
    case Stage::undoing:
      on_.detail += confirmed(result) ? "; the relays were switched off again"
                                      : "; switching them off failed too";
      finish(std::move(on_));
      break;
    case Stage::settingUp:
    case Stage::toggling:
    case Stage::finished:
      break;
  }
}

void ActionMachine::startToggle() {
  ToggleRound& round = rounds_.back();
  ++round.made;
  round.resendable = false;
  stage_ = Stage::toggling;
  conversation_ = Conversation::exchange(kToggle, round.address, request_.relays, inactivityMs_,
                                         conversation_.answerDelayMs());
}

// A lost, wrong or rejected answer leaves open whether a card switched, so the relays are read
// back before anything is resent.
void ActionMachine::toggled(const CardExchange& done) {
  ToggleRound& round = rounds_.back();
  if (done.status == CardStatus::ok && done.replies.size() == round.before.size())
    return toggleTried(confirmedWith(done.replies), true);
  ActionResult failure = exchangeFailure(done, kToggle, round.address);
  if (done.status == CardStatus::portFailed) return toggleTried(std::move(failure), true);
  round.failure = std::move(failure);
  startRepeated(Stage::readingBack, kGetPort, round.address, 0);
}

// Every card taken, the toggle is done; none, it goes out again as it was; some of a
// broadcast, and each of the others gets a round of its own, so that no card switches twice.
void ActionMachine::readBack(ActionResult readBack) {
  ToggleRound& round = rounds_.back();
  if (!confirmed(readBack)) return toggleTried(readBackFailed(std::move(readBack)), false);
  std::vector<CardReply> now;
  std::vector<CardReply> untouched;
  for (const CardReply& card : round.before) {
    const CardReply* reply = replyOf(readBack.cards, card.address);
    if (reply == nullptr)
      return toggleTried(
          readBackFailed(
              ended(Outcome::notConfirmed, cardText(card.address) + " was not among the answers")),
          false);
    const Taken taken = toggleTaken(card.data, reply->data, request_.relays);
    if (taken == Taken::neither)
      return toggleTried(unexplained(card.address, card.data, reply->data), true);
    now.push_back(*reply);
    if (taken == Taken::no) untouched.push_back(card);
  }
  if (untouched.empty()) return toggleTried(confirmedWith(std::move(now)), true);
  if (untouched.size() == round.before.size()) {
    round.resendable = true;
    return toggleTried(round.failure, true);
  }
  round.now = std::move(now);
  round.untouched = std::move(untouched);
  round.nextUntouched = 0;
  startUntouched();
}

void ActionMachine::startUntouched() {
  const ToggleRound& parent = rounds_.back();
  ToggleRound round;
  const CardReply card = parent.untouched[parent.nextUntouched];
  round.address = card.address;
  round.before = {card};
  round.tries = std::max(1, parent.tries - parent.made);
  rounds_.push_back(std::move(round));
  startToggle();
}

void ActionMachine::toggleTried(ActionResult result, bool worthAnother) {
  ToggleRound& round = rounds_.back();
  result.tries = round.made;
  if (result.outcome == Outcome::notConfirmed && worthAnother && round.made < round.tries)
    return startToggle();
  if (result.outcome == Outcome::notConfirmed && round.resendable)
    result.detail += triesText(result.tries) + "; the relays are as they were";
  const std::uint8_t address = round.address;
  rounds_.pop_back();
  if (rounds_.empty()) return finish(std::move(result));
  // A round of a card that did not take its broadcast.
  ToggleRound& parent = rounds_.back();
  if (!confirmed(result)) return toggleTried(std::move(result), false);
  for (CardReply& reply : parent.now)
    if (reply.address == address) reply = result.cards.front();
  if (++parent.nextUntouched < parent.untouched.size()) return startUntouched();
  toggleTried(confirmedWith(parent.now), true);
}

void ActionMachine::finish(ActionResult result) {
  stage_ = Stage::finished;
  result_ = std::move(result);
}

ActionResult runAction(Port& port, const ActionRequest& request, std::uint32_t inactivityMs) {
  ActionMachine machine(request, inactivityMs, port.answerDelayMs());
  driveBlocking(port, machine);
  return machine.result();
}

std::uint64_t longestActionMs(ActionKind action, std::uint32_t inactivityMs,
                              std::uint32_t answerDelayMs) {
  // Each conversation: its first answer's wait, and as long again for an answer cut short or
  // read to its end.
  const std::uint64_t answer = std::max(inactivityMs, answerDelayMs + answerDelayMs / 2);
  const std::uint64_t conversation = 2 * answer;
  switch (action) {
    case ActionKind::setUpRing:
      return kTries * (std::max<std::uint64_t>(1000, inactivityMs) + answer);
    case ActionKind::toggleOnce:
      // The read before, then each toggle with its read-back tried in full.
      return (kTries + kTries * (1 + kTries)) * conversation;
    case ActionKind::pulseOn:
      return 2 * kTries * conversation;
    default:
      return kTries * conversation;
  }
}

}  // namespace schaltix::card
