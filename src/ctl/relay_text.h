// What schaltixctl prints about a card: the relay picture the virtual card draws, the option
// byte in words, the ring, and each of them as a JSON object for scripts. Pure; each function
// gives one line without its newline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace schaltix::ctl {

enum class Glyphs { utf8, ascii };

// "card 1  K8 ○ ○ ○ ○ ● ○ ○ ● K1  on: K4 K1"; ASCII "#" for on and "." for off; "on: none"
// when every relay is off.
std::string relayLine(std::uint8_t card, std::uint8_t relays, Glyphs glyphs);
// {"card": 1, "relays": 9, "on": [1, 4]}
std::string relayJson(std::uint8_t card, std::uint8_t relays);

// "on" or "off", for the one relay asked about.
std::string oneRelayText(std::uint8_t relays, std::uint8_t relay);
// {"card": 1, "relays": 9, "on": [1, 4], "relay": 4, "state": "on"}
std::string oneRelayJson(std::uint8_t card, std::uint8_t relays, std::uint8_t relay);

// "card 1  options 0x01  bit 0 on: acts on broadcasts  bit 1 off: broadcasts not blocked"
std::string optionsLine(std::uint8_t card, std::uint8_t options);
// {"card": 1, "options": 1, "broadcasts": true, "broadcasts_blocked": false}
std::string optionsJson(std::uint8_t card, std::uint8_t options);

struct RingCard {
  std::uint8_t address = 0;
  std::uint8_t firmware = 0;
};
// "card 1  firmware 11"
std::string scanLine(const RingCard& card);
// {"cards": 3, "firmware": [11, 11, 11]}
std::string scanJson(const std::vector<RingCard>& cards);

}  // namespace schaltix::ctl
