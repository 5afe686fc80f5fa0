// after_power_cut = "restore": a card that lost its power comes back with every relay off and
// its setup gone. The bridge sees its polls fail, sets the ring up again and reads it back;
// when that read shows the card all off while the bridge had confirmed relays on before, what
// restoreAfterPowerCut() lets through is switched back on, once, as a turn of its own.
//
// The watch is kept from what the cards confirmed and from what was asked of them. It forgets
// a card whenever someone else may have had the last word: the line lent to another run, the
// line lost, a command or local request for the card since its last confirmed state, the
// bridge's stop. A relay with a time limit comes back only while its limit, counted from when
// it was first seen on before the cut, is not over, and keeps that first time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "bridge/relay_rules.h"
#include "bridge/relay_rules_limits.h"

namespace schaltix::bridge {

struct PowerCutRestore {
  std::uint8_t card = 0;
  std::uint8_t relays = 0;  // to switch back on
  OnSince onSince;          // the limited ones' first time on, before the cut
};

// The relays to switch back: restoreAfterPowerCut(), less those whose limit would be over at
// `nowMs`.
std::uint8_t restorableAt(const CardRules& rules, std::uint8_t confirmedBefore,
                          std::uint8_t pulsing, const OnSince& onSince, std::int64_t nowMs);

class PowerCutWatch {
 public:
  explicit PowerCutWatch(const std::map<int, CardRules>& rules = {});

  // The card confirmed `relays`; `pulsing`: the relays a pulse holds on it now. A card that was
  // set up and now reads all off, after relays were confirmed on before, gets a restore due.
  void confirmed(std::uint8_t card, std::uint8_t relays, std::uint8_t pulsing,
                 const OnSince& onSince, std::int64_t nowMs);
  // A setup answered with the card on the ring: it may have lost its power. `pulsing`: the
  // relays a pulse holds on it now (one started after the last confirmed state among them).
  void setUp(std::uint8_t card, std::uint8_t pulsing);
  // Something was asked of the card (0: of every card) that switches: its word is newer.
  void asked(std::uint8_t card);
  // Someone else may have switched the card (0: every card): nothing of before is restored.
  void forget(std::uint8_t card);

  // The first restore due, taken: it is tried once.
  std::optional<PowerCutRestore> takeDue();

 private:
  enum class Stage {
    unknown,   // nothing confirmed since the start or since it was forgotten
    watching,  // `before` is what the card last confirmed
    asked,     // watching, but a switching request came since the last confirmed state
    armed,     // set up again: the next confirmed read says whether the power was cut
    due,       // the restore waits for its turn
  };
  struct Watch {
    CardRules rules;
    Stage stage = Stage::unknown;
    std::uint8_t before = 0;
    std::uint8_t pulsing = 0;
    OnSince onSince;
    std::uint8_t restore = 0;
  };
  std::map<std::uint8_t, Watch> watches_;  // only the cards with "restore"
};

}  // namespace schaltix::bridge
