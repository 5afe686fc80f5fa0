#include "card/card_actions.h"

#include <algorithm>
#include <iterator>
#include <utility>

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

// What one try came to: its result, and whether another try could change it.
struct Try {
  ActionResult result;
  bool worthAnother = true;
};

// The one retry loop under every action: a try at a time until one is confirmed, the line
// fails, a try says that another would not help, or `tries` have been made. An action that is
// not idempotent makes its tries safe to repeat itself (a toggle reads back first). The
// last try's result is the action's, with the count of tries made.
template <typename Attempt>
ActionResult untilConfirmed(int tries, Attempt attempt) {
  ActionResult last;
  for (int n = 1; n <= tries; ++n) {
    Try made = attempt();
    last = std::move(made.result);
    last.tries = n;
    if (last.outcome != Outcome::notConfirmed || !made.worthAnother) break;
  }
  return last;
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

Try exchangeTry(const CardExchange& exchanged, std::uint8_t command, std::uint8_t address) {
  if (exchanged.status == CardStatus::ok) return {confirmedWith(exchanged.replies)};
  return {exchangeFailure(exchanged, command, address)};
}

// A result not confirmed after its tries says how many there were.
ActionResult countingTries(ActionResult result) {
  if (result.outcome == Outcome::notConfirmed) result.detail += triesText(result.tries);
  return result;
}

// One command that does the same when done twice (all but toggle), sent until confirmed.
ActionResult confirmedExchange(Port& port, std::uint8_t command, std::uint8_t address,
                               std::uint8_t data, std::uint32_t inactivityMs) {
  return countingTries(untilConfirmed(kTries, [&] {
    return exchangeTry(exchange(port, command, address, data, inactivityMs), command, address);
  }));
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

// The toggle for one card (`address`), or for every card at once (0), whose relays before it
// are `before`. A lost, wrong or rejected answer leaves open whether a card switched, so the
// relays are read back before anything is resent: every card taken, the toggle is done; none,
// it goes out again as it was; some of a broadcast, and each of the others gets a toggle of its
// own, so that no card switches twice.
ActionResult toggleCards(Port& port, std::uint8_t address, const std::vector<CardReply>& before,
                         std::uint8_t relays, std::uint32_t inactivityMs, int tries) {
  int made = 0;
  bool resendable = false;  // the last try left every card as it was
  ActionResult result = untilConfirmed(tries, [&]() -> Try {
    ++made;
    resendable = false;
    const CardExchange toggled = exchange(port, kToggle, address, relays, inactivityMs);
    if (toggled.status == CardStatus::ok && toggled.replies.size() == before.size())
      return {confirmedWith(toggled.replies)};
    ActionResult failure = exchangeFailure(toggled, kToggle, address);
    if (toggled.status == CardStatus::portFailed) return {std::move(failure)};

    const ActionResult readBack = confirmedExchange(port, kGetPort, address, 0, inactivityMs);
    if (!confirmed(readBack)) return {readBackFailed(readBack), false};
    std::vector<CardReply> now;
    std::vector<CardReply> untouched;
    for (const CardReply& card : before) {
      const CardReply* reply = replyOf(readBack.cards, card.address);
      if (reply == nullptr)
        return {readBackFailed(ended(Outcome::notConfirmed,
                                     cardText(card.address) + " was not among the answers")),
                false};
      const Taken taken = toggleTaken(card.data, reply->data, relays);
      if (taken == Taken::neither) return {unexplained(card.address, card.data, reply->data)};
      now.push_back(*reply);
      if (taken == Taken::no) untouched.push_back(card);
    }
    if (untouched.empty()) return {confirmedWith(std::move(now))};
    if (untouched.size() == before.size()) {
      resendable = true;
      return {std::move(failure)};
    }
    for (const CardReply& card : untouched) {
      ActionResult one =
          toggleCards(port, card.address, {card}, relays, inactivityMs, std::max(1, tries - made));
      if (!confirmed(one)) return {std::move(one), false};
      for (CardReply& reply : now)
        if (reply.address == card.address) reply = one.cards.front();
    }
    return {confirmedWith(std::move(now))};
  });
  if (result.outcome == Outcome::notConfirmed && resendable)
    result.detail += triesText(result.tries) + "; the relays are as they were";
  return result;
}

}  // namespace

// A line that stays silent has no card on it, and sending the frame again would only make the
// run longer; an answer that was wrong or stopped short is worth another try.
ActionResult setUpRing(Port& port, std::uint32_t inactivityMs) {
  return countingTries(untilConfirmed(kTries, [&]() -> Try {
    const ChainSetup setup = setupChain(port, inactivityMs);
    if (setup.status == CardStatus::ok && !setup.cards.empty()) return {confirmedWith(setup.cards)};
    if (setup.status == CardStatus::portFailed) return {lineFailed(setup.portError, setup.detail)};
    return {ended(Outcome::notConfirmed, setup.detail),
            !(setup.status == CardStatus::noAnswer && setup.cards.empty())};
  }));
}

ActionResult readRelays(Port& port, std::uint8_t card, std::uint32_t inactivityMs) {
  return confirmedExchange(port, kGetPort, card, 0, inactivityMs);
}

ActionResult setRelays(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs) {
  ActionResult result = confirmedExchange(port, kSetPort, card, relays, inactivityMs);
  for (CardReply& reply : result.cards) reply.data = relays;
  return result;
}

ActionResult switchOn(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs) {
  return confirmedExchange(port, kSetSingle, card, relays, inactivityMs);
}

ActionResult switchOff(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs) {
  return confirmedExchange(port, kDeleteSingle, card, relays, inactivityMs);
}

ActionResult toggleOnce(Port& port, std::uint8_t card, std::uint8_t relays,
                        std::uint32_t inactivityMs) {
  // The relays before, so that a lost answer can be decided by reading them again.
  const ActionResult before = readRelays(port, card, inactivityMs);
  if (!confirmed(before)) return before;
  std::vector<CardReply> cards = before.cards;
  if (card != kBroadcastAddress) {
    const CardReply* own = replyOf(before.cards, card);
    if (own == nullptr)
      return ended(Outcome::notConfirmed, cardText(card) + " did not give its relays");
    cards = {*own};
  }
  return toggleCards(port, card, cards, relays, inactivityMs, kTries);
}

ActionResult readOptions(Port& port, std::uint8_t card, std::uint32_t inactivityMs) {
  return confirmedExchange(port, kGetOptions, card, 0, inactivityMs);
}

ActionResult setOptions(Port& port, std::uint8_t card, std::uint8_t options,
                        std::uint32_t inactivityMs) {
  ActionResult result = confirmedExchange(port, kSetOptions, card, options, inactivityMs);
  for (CardReply& reply : result.cards) reply.data = options;
  return result;
}

ActionResult pulseOn(Port& port, std::uint8_t card, std::uint8_t relays,
                     std::uint32_t inactivityMs) {
  ActionResult on = switchOn(port, card, relays, inactivityMs);
  if (confirmed(on)) return on;
  // The card may have switched on although its answer never came.
  const ActionResult off = switchOff(port, card, relays, inactivityMs);
  on.detail +=
      confirmed(off) ? "; the relays were switched off again" : "; switching them off failed too";
  return on;
}

ActionResult pulseOff(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs) {
  return switchOff(port, card, relays, inactivityMs);
}

}  // namespace schaltix::card
