// Conversations with the cards on a ring, read back and checked: what a caller needs to know
// that a command was taken. Knows frames, not command lines; never prints or exits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/port.h"

namespace schaltix::card {

enum class CardStatus {
  ok,
  noAnswer,    // nothing, or not all of it, came back before the line fell silent
  badAnswer,   // a check byte, reply code or address that is not the one asked for
  rejected,    // the card answered 255: it saw a bad frame or an unknown command
  portFailed,  // the frame could not be written or the port not read (see portError)
};

// One card's answer: its own address and the data byte of its reply.
struct CardReply {
  std::uint8_t address = 0;
  std::uint8_t data = 0;
};

struct ChainSetup {
  CardStatus status = CardStatus::noAnswer;
  const char* detail = "";       // what was wrong, in words, when the status is not ok
  std::vector<CardReply> cards;  // in ring order; each data byte is the card's firmware
  PortError portError;           // for portFailed: the port's own failure
};

struct CardExchange {
  CardStatus status = CardStatus::noAnswer;
  const char* detail = "";
  std::vector<CardReply> replies;  // the addressed card's, or every card's for a broadcast
  PortError portError;             // for portFailed: the port's own failure
};

// How long a silent line is waited for before a conversation gives up, once it has started to
// answer; the first answer may take longer (see below).
constexpr std::uint32_t kDefaultInactivityMs = 250;
constexpr std::uint8_t kBroadcastAddress = 0;

// Drops stale input, sends the setup frame 1 1 1 1 and reads until the setup frame that the
// last card passes on comes back: every card's reply, in ring order. The first answer is waited
// for as long as a ring of 255 cards takes, a second at least; how long it took, when that was
// more than `inactivityMs`, stays with the port (Port::answerDelayMs) for the exchanges after.
ChainSetup setupChain(Port& port, std::uint32_t inactivityMs = kDefaultInactivityMs);

// Drops stale input, sends one frame and reads the addressed card's reply (255 - command,
// its address, data, check); for the broadcast address, one reply per card that takes
// broadcasts, until the broadcast itself comes back. The first answer is waited for as long as
// the ring took to answer its setup and half as long again, `inactivityMs` at least. An answer
// found wrong (badAnswer, rejected) is read to its end and dropped before this returns, so that
// the next conversation meets a quiet line.
CardExchange exchange(Port& port, std::uint8_t command, std::uint8_t address, std::uint8_t data,
                      std::uint32_t inactivityMs = kDefaultInactivityMs);

}  // namespace schaltix::card
