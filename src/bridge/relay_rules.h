// The safety rules a card's relays may carry, as the config gives them: interlock groups (at
// most one relay of a group on), the pause a group stays off between one relay and the next,
// time limits, what comes back after a power cut, and covers (a pair of relays driving one
// motor, which are an interlock of their own). The record is plain; checkRules() says what is
// wrong with one, naming the key as the user wrote it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace schaltix::bridge {

constexpr std::int64_t kDefaultInterlockPauseMs = 500;
constexpr std::int64_t kMaxInterlockPauseMs = 60000;
// A travel or a limit longer than this is a slip of the keyboard, not a motor or a heater.
constexpr std::int64_t kMaxTravelMs = 600'000;
constexpr std::int64_t kMaxOnLimitMs = 7LL * 24 * 3600 * 1000;

enum class AfterPowerCut { off, restore };

struct CoverRules {
  std::string name;  // a topic level: letters, digits, '_' and '-'
  int open = 0;      // relay 1-8 that drives it open
  int close = 0;     // and closed
  std::int64_t travelMs = 0;
  std::string deviceClass;  // as Home Assistant names it; empty: none
};

struct CardRules {
  std::vector<std::vector<int>> interlock;  // groups of relays 1-8
  std::int64_t interlockPauseMs = kDefaultInterlockPauseMs;
  std::map<int, std::int64_t> maxOnMs;  // relay 1-8 -> its limit
  AfterPowerCut afterPowerCut = AfterPowerCut::off;
  std::vector<CoverRules> covers;
};

// True when the card carries no rule at all: the bridge treats it as before.
bool noRules(const CardRules& rules);

// Empty, or what is wrong, naming the key under `where` ("card.1"): a relay outside 1-8, one in
// two groups or twice in one, a group of one, a cover's relay also in a group or in another
// cover, a cover with one relay for both ways, a pause outside 0-60 s, a limit or travel of 0
// or out of bounds, a cover's name or device class that is not one.
std::string checkRules(const CardRules& rules, const std::string& where);

// The groups that hold, as masks of relay bits: the interlocks, then each cover's pair.
std::vector<std::uint8_t> interlockGroups(const CardRules& rules);

// Home Assistant's cover device classes.
bool coverDeviceClass(const std::string& text);

// The relays to switch back on after a power cut: with "restore", those confirmed on before it
// but for interlocked relays, covers' relays and relays a pulse held (whose end is the user's
// last word); with "off", none.
std::uint8_t restoreAfterPowerCut(const CardRules& rules, std::uint8_t confirmedBefore,
                                  std::uint8_t pulsing);

}  // namespace schaltix::bridge
