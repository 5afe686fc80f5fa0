// What every program asks of the cards on a ring, each made until the card confirms it:
// commands that do the same when done twice are sent again when the answer is missing, wrong
// or a rejection; a toggle is never applied twice. Outcomes, not exit codes or sentences of a
// program's: each program words them itself. One thread at a time per port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/card_client.h"
#include "platform/port.h"

namespace schaltix::card {

// A frame is sent this often at most: the first time and twice more.
constexpr int kTries = 3;

// Card commands.
constexpr std::uint8_t kNoOperation = 0;
constexpr std::uint8_t kSetup = 1;
constexpr std::uint8_t kGetPort = 2;
constexpr std::uint8_t kSetPort = 3;
constexpr std::uint8_t kGetOptions = 4;
constexpr std::uint8_t kSetOptions = 5;
constexpr std::uint8_t kSetSingle = 6;
constexpr std::uint8_t kDeleteSingle = 7;
constexpr std::uint8_t kToggle = 8;

enum class Outcome {
  confirmed,     // the card(s) confirmed; `cards` holds what they said
  notConfirmed,  // no card answered, or its answer stayed wrong, after the tries
  unexplained,   // a toggle's read-back showed a change that no toggle of ours explains
  lineFailed,    // the port failed (`portError` says how); nothing more can be said
};

struct ActionResult {
  Outcome outcome = Outcome::notConfirmed;
  std::string detail;            // what went wrong, in words, when not confirmed
  std::vector<CardReply> cards;  // each card's data byte: relays, options or firmware
  PortError portError;           // for lineFailed: the port's own failure
  int tries = 0;                 // frames sent for the last step
};

inline bool confirmed(const ActionResult& result) { return result.outcome == Outcome::confirmed; }

// The setup frame until the ring answers: the cards in ring order with their firmware.
ActionResult setUpRing(Port& port, std::uint32_t inactivityMs);

// The relays of one card, or of every card for the broadcast address 0.
ActionResult readRelays(Port& port, std::uint8_t card, std::uint32_t inactivityMs);
// Relays = `relays`; the answer carries no data, so `cards` holds the byte the card took.
ActionResult setRelays(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs);
// The relays whose bits are set, switched on or off; `cards` holds the relays afterwards.
ActionResult switchOn(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs);
ActionResult switchOff(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs);
// Exactly once, also for every card at once; `cards` holds the relays afterwards.
ActionResult toggleOnce(Port& port, std::uint8_t card, std::uint8_t relays,
                        std::uint32_t inactivityMs);
ActionResult readOptions(Port& port, std::uint8_t card, std::uint32_t inactivityMs);
ActionResult setOptions(Port& port, std::uint8_t card, std::uint8_t options,
                        std::uint32_t inactivityMs);

// A pulse in two steps, so that the caller owns the wait between them (a one-shot program
// sleeps through its signals, a daemon sets a timer). The on step switches the relays off
// again when it could not confirm them on, since the card may have switched all the same.
ActionResult pulseOn(Port& port, std::uint8_t card, std::uint8_t relays,
                     std::uint32_t inactivityMs);
ActionResult pulseOff(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs);

}  // namespace schaltix::card
