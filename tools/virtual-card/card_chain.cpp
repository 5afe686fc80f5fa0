/*
 * Takes four-byte frames through a row of simulated cards, one card at a time. A card lets a frame
 * by untouched, refuses it with an error reply, or acts on it and replies, sometimes adding a
 * frame for the cards behind it. Replies are ordinary frames, so later cards put them through the
 * same address test. Address, relays and options stay in the card between frames, so setup has to
 * come before a single card can be addressed.
 */
#include "card_chain.h"

namespace vcard {

namespace {

constexpr std::uint8_t kLastCommand = 8;
constexpr std::uint8_t kErrorReply = 255;
constexpr std::uint8_t kOptionBroadcast = 0x01;
constexpr std::uint8_t kOptionBlockBroadcast = 0x02;

bool checkByteMatches(const Frame& frame) { return (frame[0] ^ frame[1] ^ frame[2]) == frame[3]; }

bool takesBroadcasts(const Card& card) {
  return (card.options & kOptionBroadcast) != 0 && (card.options & kOptionBlockBroadcast) == 0;
}

// What the command does to the card, and the data byte of its reply.
std::uint8_t execute(Card& card, std::uint8_t command, std::uint8_t data) {
  switch (command) {
    case 2:
      return card.relays;
    case 3:
      card.relays = data;
      return data;
    case 4:
      return card.options;
    case 5:
      card.options = data;
      return data;
    case 6:
      card.relays |= data;
      return card.relays;
    case 7:
      card.relays &= static_cast<std::uint8_t>(~data);
      return card.relays;
    case 8:
      card.relays ^= data;
      return card.relays;
    default:  // no operation
      return data;
  }
}

// One card's handling of one frame, appending what it puts out on its output side.
void handle(Card& card, const Frame& frame, std::vector<Frame>& out) {
  const std::uint8_t command = frame[0];
  const std::uint8_t address = frame[1];
  const std::uint8_t data = frame[2];
  const bool setup = command == kSetupCommand;
  const bool broadcast = !setup && address == kBroadcastAddress;
  const bool mine = setup || broadcast || card.address == address;
  // Tested before the check byte, so a damaged frame for another card travels on as it came.
  if (!mine || (broadcast && !takesBroadcasts(card))) {
    out.push_back(frame);
    return;
  }
  const std::uint8_t own = card.address.value_or(0);
  // A frame refused here goes no further: after a bad setup or broadcast the cards behind see only
  // the error reply.
  if (!checkByteMatches(frame) || command > kLastCommand) {
    out.push_back(makeFrame(kErrorReply, own, data));
    return;
  }
  // With two new cards, setup for address 1 comes back as replies from 1 and 2, then a setup frame
  // for 3. After 255 the next address wraps to 0.
  if (setup) {
    card.address = address;
    out.push_back(makeFrame(kErrorReply - command, address, kFirmwareVersion));
    out.push_back(makeFrame(kSetupCommand, static_cast<std::uint8_t>(address + 1), data));
    return;
  }
  const std::uint8_t replyData = execute(card, command, data);
  out.push_back(makeFrame(static_cast<std::uint8_t>(kErrorReply - command), own, replyData));
  // The reply goes first, so with addressed cards the replies arrive in card order and the
  // broadcast itself comes last.
  if (broadcast) out.push_back(frame);
}

}  // namespace

Chain makeChain(int cardCount) {
  Chain chain;
  chain.cards.resize(static_cast<std::size_t>(cardCount));
  return chain;
}

Frame makeFrame(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
  return {command, address, data, static_cast<std::uint8_t>(command ^ address ^ data)};
}

std::vector<Frame> runThroughChain(Chain& chain, const Frame& frame) {
  std::vector<Frame> travelling{frame};
  for (Card& card : chain.cards) {
    std::vector<Frame> out;
    for (const Frame& f : travelling) handle(card, f, out);
    travelling = std::move(out);
  }
  return travelling;
}

std::string_view commandName(std::uint8_t command) {
  // Indexed by the command byte, so it needs an entry for each value from 0 to kLastCommand.
  static constexpr std::string_view kNames[] = {"no operation", "setup",         "get port",
                                                "set port",     "get options",   "set options",
                                                "set single",   "delete single", "toggle"};
  return command <= kLastCommand ? kNames[command] : "unknown";
}

}  // namespace vcard
