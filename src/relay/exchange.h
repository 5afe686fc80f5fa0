// What the program says to the card on an open link.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/pause.h"
#include "serial/serial_link.h"

namespace schaltix {

// A single card answers the initialisation frame with eight bytes: its own reply and
// the setup frame it passes on.
constexpr std::uint64_t kReplyThreshold = 8;
constexpr int kReplyPolls = 20;
constexpr std::uint32_t kReplyPollMs = 50;

struct ExchangeResult {
  int sent = 0;           // the status of the command frame's write
  bool answered = false;  // the answer to the initialisation frame came within the wait
};

// Drops what waits from before, then the initialisation frame, a bounded wait for the card's
// answer, the command frame built from the three argument texts (sent whether or not the
// card answered), and a pause for the card to switch. Leaves the link open.
ExchangeResult runExchange(SerialLink& link, Pause& pause, std::string_view command,
                           std::string_view address, std::string_view data);

}  // namespace schaltix
