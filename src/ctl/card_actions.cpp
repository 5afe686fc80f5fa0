#include "ctl/card_actions.h"

#include <algorithm>
#include <iterator>

namespace schaltix::ctl {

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

ActionResult lineFailed(std::string problem) {
  return {kExitLineFailed, std::move(problem), {}, 0};
}
ActionResult notConfirmed(std::string problem) {
  return {kExitNotConfirmed, std::move(problem), {}, 0};
}
ActionResult confirmed(std::vector<CardReply> cards) {
  return {kExitConfirmed, "", std::move(cards), 0};
}

// The last try's failure, as the message tells it: "card 1, command 2 (get port): no card
// answered (3 tries)".
ActionResult exchangeFailure(const CardExchange& last, std::uint8_t command, std::uint8_t address,
                             int tries) {
  const std::string who =
      (address == kBroadcastAddress ? std::string("every card") : cardText(address)) + ", " +
      commandText(command) + ": ";
  const std::string what = *last.detail != 0 ? last.detail : "no confirmed answer";
  if (last.status == CardStatus::portFailed) return lineFailed(who + what);
  return notConfirmed(who + what + " (" + std::to_string(tries) +
                      (tries == 1 ? " try)" : " tries)"));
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
  return notConfirmed(cardText(address) + ": its relays went from " + hexByte(before) + " to " +
                      hexByte(now) + ", which the toggle does not explain");
}

ActionResult readBackFailed(const ActionResult& readBack) {
  ActionResult result = readBack;
  result.problem =
      "the answer to the toggle was lost and reading the relays back failed: " + readBack.problem;
  return result;
}

// The toggle for one card whose relays before it are known. A lost, wrong or rejected answer
// leaves open whether the card switched, so the relays are read back before anything is
// resent: taken, the run is done; not taken, the toggle goes out again.
ActionResult toggleCard(SerialLink& link, std::uint8_t address, std::uint8_t before,
                        std::uint8_t relays, std::uint32_t inactivityMs, int tries) {
  CardExchange last;
  int attempt = 0;
  while (attempt < tries) {
    ++attempt;
    last = exchange(link, kToggle, address, relays, inactivityMs);
    if (last.status == CardStatus::portFailed) break;
    if (last.status == CardStatus::ok && !last.replies.empty()) return confirmed(last.replies);
    const ActionResult readBack = confirmedExchange(link, kGetPort, address, 0, inactivityMs);
    if (readBack.exitStatus != kExitConfirmed) return readBackFailed(readBack);
    const CardReply* now = replyOf(readBack.cards, address);
    if (now == nullptr)
      return readBackFailed(notConfirmed(cardText(address) + " was not among the answers"));
    switch (toggleTaken(before, now->data, relays)) {
      case Taken::yes:
        return confirmed({*now});
      case Taken::neither:
        return unexplained(address, before, now->data);
      case Taken::no:
        break;
    }
  }
  ActionResult failure = exchangeFailure(last, kToggle, address, attempt);
  if (failure.exitStatus == kExitNotConfirmed) failure.problem += "; the relays are as they were";
  return failure;
}

// Every card at once. When the answers are lost the read-back says, card by card, which
// switched: none, and the broadcast goes out again; some, and each of the others gets a toggle
// of its own, so that no card switches twice.
ActionResult toggleEveryCard(SerialLink& link, const std::vector<CardReply>& before,
                             std::uint8_t relays, std::uint32_t inactivityMs) {
  CardExchange last;
  int attempt = 0;
  while (attempt < kTries) {
    ++attempt;
    last = exchange(link, kToggle, kBroadcastAddress, relays, inactivityMs);
    if (last.status == CardStatus::portFailed) break;
    if (last.status == CardStatus::ok && last.replies.size() == before.size())
      return confirmed(last.replies);
    const ActionResult readBack =
        confirmedExchange(link, kGetPort, kBroadcastAddress, 0, inactivityMs);
    if (readBack.exitStatus != kExitConfirmed) return readBackFailed(readBack);
    std::vector<CardReply> now;
    std::vector<CardReply> untouched;
    for (const CardReply& card : before) {
      const CardReply* reply = replyOf(readBack.cards, card.address);
      if (reply == nullptr)
        return readBackFailed(notConfirmed(cardText(card.address) + " was not among the answers"));
      const Taken taken = toggleTaken(card.data, reply->data, relays);
      if (taken == Taken::neither) return unexplained(card.address, card.data, reply->data);
      now.push_back(*reply);
      if (taken == Taken::no) untouched.push_back(card);
    }
    if (untouched.empty()) return confirmed(now);
    if (untouched.size() == before.size()) continue;
    for (const CardReply& card : untouched) {
      const ActionResult one = toggleCard(link, card.address, card.data, relays, inactivityMs,
                                          std::max(1, kTries - attempt));
      if (one.exitStatus != kExitConfirmed) return one;
      for (CardReply& reply : now)
        if (reply.address == card.address) reply = one.cards.front();
    }
    return confirmed(now);
  }
  ActionResult failure = exchangeFailure(last, kToggle, kBroadcastAddress, attempt);
  if (failure.exitStatus == kExitNotConfirmed) failure.problem += "; the relays are as they were";
  return failure;
}

}  // namespace

// A line that stays silent has no card on it, and sending the frame again would only make the
// run longer; an answer that was wrong or stopped short is worth another try.
ActionResult setUpRing(SerialLink& link, std::uint32_t inactivityMs) {
  ChainSetup last;
  int attempt = 0;
  while (attempt < kTries) {
    ++attempt;
    last = setupChain(link, inactivityMs);
    if (last.status == CardStatus::ok && !last.cards.empty()) return confirmed(last.cards);
    if (last.status == CardStatus::portFailed) return lineFailed(last.detail);
    if (last.status == CardStatus::noAnswer && last.cards.empty()) break;
  }
  return notConfirmed(std::string(last.detail) + " (" + std::to_string(attempt) +
                      (attempt == 1 ? " try)" : " tries)"));
}

ActionResult confirmedExchange(SerialLink& link, std::uint8_t command, std::uint8_t address,
                               std::uint8_t data, std::uint32_t inactivityMs) {
  CardExchange last;
  int attempt = 0;
  while (attempt < kTries) {
    ++attempt;
    last = exchange(link, command, address, data, inactivityMs);
    if (last.status == CardStatus::ok) return confirmed(last.replies);
    if (last.status == CardStatus::portFailed) break;
  }
  return exchangeFailure(last, command, address, attempt);
}

ActionResult toggleOnce(SerialLink& link, std::uint8_t address, std::uint8_t relays,
                        std::uint32_t inactivityMs) {
  // The relays before, so that a lost answer can be decided by reading them again.
  const ActionResult before = confirmedExchange(link, kGetPort, address, 0, inactivityMs);
  if (before.exitStatus != kExitConfirmed) return before;
  if (address == kBroadcastAddress)
    return toggleEveryCard(link, before.cards, relays, inactivityMs);
  const CardReply* card = replyOf(before.cards, address);
  if (card == nullptr) return notConfirmed(cardText(address) + " did not give its relays");
  return toggleCard(link, address, card->data, relays, inactivityMs, kTries);
}

ActionResult pulse(Platform& platform, SerialLink& link, std::uint8_t address, std::uint8_t relays,
                   std::uint32_t ms, std::uint32_t inactivityMs) {
  // Held from before the relays go on, so that no stop request can end the run between the
  // two switchings.
  platform.holdStopRequests();
  ActionResult on = confirmedExchange(link, kSetSingle, address, relays, inactivityMs);
  if (on.exitStatus != kExitConfirmed) {
    // The card may have switched on although its answer never came.
    const ActionResult off = confirmedExchange(link, kDeleteSingle, address, relays, inactivityMs);
    on.problem += off.exitStatus == kExitConfirmed ? "; the relays were switched off again"
                                                   : "; switching them off failed too";
    return on;
  }
  int signal = platform.waitForStop(ms);
  ActionResult off = confirmedExchange(link, kDeleteSingle, address, relays, inactivityMs);
  // One that came while the relays went off still ends the run as a signal would.
  if (signal == 0) signal = platform.waitForStop(0);
  off.stopSignal = signal;
  return off;
}

}  // namespace schaltix::ctl
