/*
 * Formats reply bytes as console lines and JSON objects. Each function returns its text without a
 * newline and keeps no state. Relay states and option bytes both arrive as plain bytes, so the
 * caller must pick the function that fits the command that was sent.
 */
#include "ctl/relay_text.h"

#include "card/relay_json.h"

namespace schaltix::ctl {

namespace {

constexpr std::uint8_t kOptionBroadcasts = 0x01;
constexpr std::uint8_t kOptionBlockBroadcasts = 0x02;

// Relay numbers start at 1 and bits at 0, so K4 is tested with 1 << 3 = 8. The relay must be 1 to
// 8: 0 would shift by a negative count, which is undefined.
bool isOn(std::uint8_t relays, int relay) { return (relays & (1u << (relay - 1))) != 0; }

std::string number(unsigned value) { return std::to_string(value); }

std::string hexByte(std::uint8_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  // High half first, and always two digits: 5 gives "0x05".
  text += kDigits[value >> 4];
  text += kDigits[value & 0x0F];
  return text;
}

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

// Both loops run from K8 down to K1, so the marks read in the order of the byte's binary digits.
// For card 1 with 0x09 in ASCII: "card 1  K8 . . . . # . . # K1  on: K4 K1".
std::string relayLine(std::uint8_t card, std::uint8_t relays, Glyphs glyphs) {
  const char* on = glyphs == Glyphs::utf8 ? "\u25cf" : "#";
  const char* off = glyphs == Glyphs::utf8 ? "\u25cb" : ".";
  std::string line = "card " + number(card) + "  K8";
  for (int relay = 8; relay >= 1; --relay) {
    line += ' ';
    line += isOn(relays, relay) ? on : off;
  }
  line += " K1  on:";
  if (relays == 0) line += " none";
  for (int relay = 8; relay >= 1; --relay)
    if (isOn(relays, relay)) line += " K" + number(static_cast<unsigned>(relay));
  return line;
}

std::string relayJson(std::uint8_t card, std::uint8_t relays) {
  return "{" + card::relayJsonFields(card, relays) + "}";
}

std::string oneRelayText(std::uint8_t relays, std::uint8_t relay) {
  return isOn(relays, relay) ? "on" : "off";
}

// Keeps the fields for the whole card and appends the one relay asked for, so a reader of the
// general form finds the same fields here.
std::string oneRelayJson(std::uint8_t card, std::uint8_t relays, std::uint8_t relay) {
  return "{" + card::relayJsonFields(card, relays) + ", \"relay\": " + number(relay) +
         ", \"state\": \"" + oneRelayText(relays, relay) + "\"}";
}

std::string optionsLine(std::uint8_t card, std::uint8_t options) {
  std::string line = "card " + number(card) + "  options " + hexByte(options);
  line += (options & kOptionBroadcasts) != 0 ? "  bit 0 on: acts on broadcasts"
                                             : "  bit 0 off: ignores broadcasts";
  line += (options & kOptionBlockBroadcasts) != 0 ? "  bit 1 on: broadcasts blocked"
                                                  : "  bit 1 off: broadcasts not blocked";
  // Clears the two known bits so that the rest are shown only when set: 0x85 has bit 0 on and bit
  // 1 off, and leaves "other bits: 0x84".
  const auto others =
      static_cast<std::uint8_t>(options & ~(kOptionBroadcasts | kOptionBlockBroadcasts));
  if (others != 0) line += "  other bits: " + hexByte(others);
  return line;
}

std::string optionsJson(std::uint8_t card, std::uint8_t options) {
  // The byte is written in decimal, as JSON has no hexadecimal numbers.
  return "{\"card\": " + number(card) + ", \"options\": " + number(options) +
         ", \"broadcasts\": " + truth((options & kOptionBroadcasts) != 0) +
         ", \"broadcasts_blocked\": " + truth((options & kOptionBlockBroadcasts) != 0) + "}";
}

std::string scanLine(const RingCard& card) {
  return "card " + number(card.address) + "  firmware " + number(card.firmware);
}

// Addresses are left out, so a card is identified by its place in the list, which keeps the order
// of `cards`. Two cards with firmware 11 give {"cards": 2, "firmware": [11, 11]}; none give 0 and
// an empty list.
std::string scanJson(const std::vector<RingCard>& cards) {
  std::string list;
  for (const RingCard& card : cards) {
    if (!list.empty()) list += ", ";
    list += number(card.firmware);
  }
  return "{\"cards\": " + number(static_cast<unsigned>(cards.size())) + ", \"firmware\": [" + list +
         "]}";
}

}  // namespace schaltix::ctl
