// The covers of the ring while the bridge runs: each cover's motion (relay_rules_cover.h), what
// its card was last seen to hold on its pair, and the frame its motion wants written. The
// keeper says what is to be written; the bridge writes it as a turn of its own and tells the
// keeper what the card confirmed.
//
// A cover's pair seen switched by anything but the cover's own frames (a relay command, a
// pulse, a lent run, the card found so at the start) is not the cover's move: its position is
// unknown from then on, and a relay of the pair found on is a travel of unknown length, ended
// by the bridge after the whole travel and a tenth, as a full travel to the end would be. A
// line lost, a ring set up again after a failure (a power cut may be behind it) or a lent run
// makes every position on the ring unknown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/messages.h"
#include "bridge/relay_rules.h"
#include "bridge/relay_rules_cover.h"

namespace schaltix::bridge {

// A cover's position as it is kept between runs; none: unknown.
struct CoverPosition {
  int card = 0;
  std::string name;
  std::optional<double> position;
};

class CoverKeeper {
 public:
  explicit CoverKeeper(const std::map<int, CardRules>& rules = {});

  bool empty() const { return covers_.empty(); }

  // Empty, or why it is refused (an unknown cover, a position while it is unknown).
  std::string command(std::uint8_t card, const std::string& name, const CoverCommand& command,
                      std::int64_t nowMs);
  // Time has passed: travels end, pauses are over.
  void tick(std::int64_t nowMs);
  std::optional<std::int64_t> nextDeadline() const;

  // The first frame a cover of `card` wants, given what the card holds: its pair's relays off
  // that must go off, else the relay of its way on. An on frame is never asked while the
  // other relay of the pair is on. `stopping`: off frames only, one try each, and on a card
  // whose relays are in doubt (none) for what its covers' own frames may have left on.
  std::optional<CardRequest> frameFor(std::uint8_t card, std::optional<std::uint8_t> relays,
                                      bool stopping) const;
  // A cover's frame went out on a card that held `relays`.
  void frameOut(const CardRequest& frame, std::uint8_t relays, bool stopping);
  // A cover's on frame was confirmed at `nowMs`: its travel runs from there.
  void switchedOn(const CardRequest& frame, std::int64_t nowMs);
  // The card confirmed `relays`. What it said of its own accord, for an event and stderr.
  std::vector<std::string> seen(std::uint8_t card, std::uint8_t relays, std::int64_t nowMs);
  // The card's relays may have changed unseen and its covers moved: 0 for every card.
  void lost(std::uint8_t card);
  // The bridge stops: every cover that moves or waits to is stopped where it is.
  void stopAll(std::int64_t nowMs);

  // The covers one by one, by index: a cover's topic after "<base>/<id>/"
  // ("card1/cover/shutter"), its state word and its retained JSON. -1: no such cover.
  std::size_t size() const { return covers_.size(); }
  int find(std::uint8_t card, const std::string& name) const;
  const std::string& levels(std::size_t i) const { return covers_[i].levels; }
  std::string state(std::size_t i, std::int64_t nowMs) const;
  std::string json(std::size_t i, std::int64_t nowMs) const;
  // The positions to keep, and those kept by an earlier run, given back at start (for a cover
  // of this config only). version() changes when a cover comes to rest or is lost.
  std::vector<CoverPosition> positions(std::int64_t nowMs) const;
  void restore(const std::vector<CoverPosition>& positions);
  std::uint64_t version() const { return version_; }

 private:
  struct Cover {
    std::string levels;  // "card1/cover/shutter"
    std::uint8_t card = 0;
    CoverRules rules;
    std::int64_t pauseMs = 0;
    CoverMotion motion;
    std::optional<std::uint8_t> seenPair;  // the pair's bits the card last confirmed
    std::optional<std::uint8_t> aimed;     // what the cover's last frame was to leave there
    bool stopWritten = false;              // its frame at the bridge's stop went out
    bool mayRun = false;  // lost while its relays may have been on, and not read since
    bool told = false;    // took a command since its card was last read or lost
  };

  std::uint8_t pairOf(const Cover& c) const;
  std::uint8_t wanted(const Cover& c) const;
  void cameToRest(CoverMotion::Phase before, const Cover& c);
  void unknown(Cover& c);

  std::vector<Cover> covers_;
  std::uint64_t version_ = 0;
};

// The JSON of a cover's retained state: {"state": "opening", "position": 40} (null: unknown).
std::string coverStateJson(const std::string& state, std::optional<double> position);

}  // namespace schaltix::bridge
