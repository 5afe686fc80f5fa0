// A card's relays as the fields of a JSON object, "card": 1, "relays": 9, "on": [1, 4]: the one
// form that schaltixctl prints for scripts and schaltix-mqtt publishes, so that a consumer of
// either reads the same thing. Written by hand, as schaltixctl.exe carries no JSON library.
#pragma once

#include <cstdint>
#include <string>

namespace schaltix::card {

std::string relayJsonFields(std::uint8_t card, std::uint8_t relays);

}  // namespace schaltix::card
