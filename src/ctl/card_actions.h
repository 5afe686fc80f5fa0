// The card conversations schaltixctl has, made until the card confirms them: idempotent
// commands are sent again when the answer is missing, wrong or a rejection; a toggle is never
// applied twice; a pulse switches its relays off again whatever ends its wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/card_client.h"
#include "platform/platform.h"
#include "serial/serial_link.h"

namespace schaltix::ctl {

// Exit statuses, the same for every action.
constexpr int kExitConfirmed = 0;     // the card confirmed
constexpr int kExitLineFailed = 1;    // the port would not open, or the line failed
constexpr int kExitUsage = 2;         // a bad command line: nothing was sent
constexpr int kExitNotConfirmed = 3;  // no card answered, or its answer stayed wrong
constexpr int kExitSignalBase = 128;  // plus the signal that ended a pulse

// A frame is sent this often at most: the first time and twice more.
constexpr int kTries = 3;

// Card commands.
constexpr std::uint8_t kGetPort = 2;
constexpr std::uint8_t kSetPort = 3;
constexpr std::uint8_t kGetOptions = 4;
constexpr std::uint8_t kSetOptions = 5;
constexpr std::uint8_t kSetSingle = 6;
constexpr std::uint8_t kDeleteSingle = 7;
constexpr std::uint8_t kToggle = 8;

struct ActionResult {
  int exitStatus = kExitNotConfirmed;
  std::string problem;           // what went wrong, in words, when the status is not 0
  std::vector<CardReply> cards;  // each card's data byte: relays, options or firmware
  int stopSignal = 0;            // the signal that cut a pulse's wait short, or 0
};

// The setup frame until the ring answers; the cards in ring order with their firmware.
ActionResult setUpRing(SerialLink& link, std::uint32_t inactivityMs);

// One command that does the same when done twice (all but toggle), sent until confirmed.
ActionResult confirmedExchange(SerialLink& link, std::uint8_t command, std::uint8_t address,
                               std::uint8_t data, std::uint32_t inactivityMs);

// Toggles `relays` on the card at `address` (0: every card) exactly once, and gives the relays
// as they are afterwards.
ActionResult toggleOnce(SerialLink& link, std::uint8_t address, std::uint8_t relays,
                        std::uint32_t inactivityMs);

// Switches `relays` on, waits `ms` or until a stop request comes, and switches them off.
ActionResult pulse(Platform& platform, SerialLink& link, std::uint8_t address, std::uint8_t relays,
                   std::uint32_t ms, std::uint32_t inactivityMs);

}  // namespace schaltix::ctl
