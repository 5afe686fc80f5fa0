/*
 * Lists the set bits of a relay byte as relay numbers, leaving the enclosing braces to the caller.
 */
#include "card/relay_json.h"

namespace schaltix::card {

std::string relayJsonFields(std::uint8_t card, std::uint8_t relays) {
  std::string on;
  for (int relay = 1; relay <= 8; ++relay) {
    // Bit 0 is relay 1, so 130 gives "2, 8" and 0 an empty list.
    if ((relays & (1u << (relay - 1))) == 0) continue;
    if (!on.empty()) on += ", ";
    on += std::to_string(relay);
  }
  return "\"card\": " + std::to_string(card) + ", \"relays\": " + std::to_string(relays) +
         ", \"on\": [" + on + "]";
}

}  // namespace schaltix::card
