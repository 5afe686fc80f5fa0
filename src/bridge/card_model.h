// What the bridge knows of each card it ever found: whether it is on the ring and answers,
// what its relays hold and how sure the bridge is of that, its firmware and option byte, and
// how often each relay switched. Only confirmed answers make a state known; everything that
// may have changed a card behind the bridge's back makes it less sure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace schaltix::bridge {

enum class Presence {
  unknown,    // never found, or removed since
  left,       // found once, but not by the last setup that answered
  silent,     // on the ring at the last setup, but out of sight since (offline)
  answering,  // on the ring and online
};

enum class Certainty {
  unknown,    // not read since the card came, or since it went out of sight
  inDoubt,    // it may have switched (a command went unconfirmed): read it before trusting it
  stale,      // the last confirmed state, to be read again (it kept out of a broadcast)
  confirmed,  // what the card last confirmed
};

struct CardState {
  Presence presence = Presence::unknown;
  Certainty certainty = Certainty::unknown;
  std::uint8_t relays = 0;  // while known()
  std::uint8_t firmware = 0;
  // The option byte as the card last confirmed it, when it was read since the last setup.
  std::optional<std::uint8_t> options;
  // The last confirmed relays, for the switch counts.
  std::optional<std::uint8_t> counted;
  std::uint64_t switches[8] = {};

  bool found() const { return presence != Presence::unknown; }
  bool present() const { return presence == Presence::silent || presence == Presence::answering; }
  bool online() const { return presence == Presence::answering; }
  bool known() const { return certainty == Certainty::stale || certainty == Certainty::confirmed; }
  bool needsRead() const {
    return certainty == Certainty::inDoubt || certainty == Certainty::stale;
  }
};

class CardModel {
 public:
  // Cards 1 to size(): every card found since the start, until removed from the end.
  std::size_t size() const { return cards_.size(); }
  // None for a card beyond size().
  const CardState* find(std::uint8_t card) const;
  // Only for a card in 1..size().
  const CardState& at(std::uint8_t card) const { return cards_[card - 1]; }
  bool present(std::uint8_t card) const;
  // The cards that answered the last setup.
  std::size_t ringSize() const;
  // The relays when known, for commands that follow from the state.
  std::optional<std::uint8_t> relays(std::uint8_t card) const;
  // The first card on the ring whose state is to be read.
  std::optional<std::uint8_t> firstToRead() const;
  bool waitsForRead(std::uint8_t card) const;

  // A setup that answered found `firmware.size()` cards. Returns the cards that left the ring
  // with it, then fills `joined` (on the ring again, after an earlier setup knew the ring) and
  // `changed` (new, or with other firmware).
  struct Setup {
    std::vector<std::uint8_t> left;
    std::vector<std::uint8_t> joined;
    std::vector<std::uint8_t> changed;
    bool ringWasKnown = false;
  };
  Setup setUp(const std::vector<std::uint8_t>& firmware);
  // Every card found goes offline and unknown. Returns them.
  std::vector<std::uint8_t> outOfSight();
  // The card confirmed `relays`; false for a card the model does not hold.
  bool confirm(std::uint8_t card, std::uint8_t relays);
  // The card may have switched: 0 for every card on the ring.
  void doubt(std::uint8_t card);
  // It kept out of a broadcast: read on its own, its last state kept meanwhile.
  void readAgain(std::uint8_t card);
  // Its read went unanswered: offline and unknown. True when it was online.
  bool silent(std::uint8_t card);
  // True when the byte changed.
  bool setOptions(std::uint8_t card, std::optional<std::uint8_t> options);
  // Forgotten as never found; the end of the list is trimmed.
  void remove(std::uint8_t card);

 private:
  std::vector<CardState> cards_;
};

}  // namespace schaltix::bridge
