// The interlock: at no moment are two relays of a group on, on the card, and a group stays off
// for its pause between one relay and the next. Given what the card last confirmed and what a
// command asks, planInterlock() refuses it or gives the frames to write, each of which holds the
// rule; a read that finds a group broken (a lent run may write anything) is answered by
// brokenGroups(): the whole group off at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace schaltix::bridge {

// What a command asks of one card: the relays it names, and how. A pulse asks `on` (or `off`)
// for its start and the other for its end.
enum class AskKind { set, on, off, toggle };

struct Ask {
  AskKind kind = AskKind::set;
  std::uint8_t relays = 0;  // set: the whole byte; else the relays named
};

// One frame to write: the whole relay byte, once `waitMs` passed since the card confirmed the
// frame before it (for the first frame: since now).
struct Frame {
  std::uint8_t relays = 0;
  std::int64_t waitMs = 0;
};

struct InterlockPlan {
  bool refused = false;
  std::string error;             // refused: why, in words for the reply
  std::vector<Frame> frames;     // none: nothing to write (the card holds it already)
  std::uint8_t switchedOff = 0;  // relays the rule switched off that the command did not name
};

// When each relay last went off, as the card confirmed it; none: not since the start.
using OffTimes = std::array<std::optional<std::int64_t>, 8>;

InterlockPlan planInterlock(const std::vector<std::uint8_t>& groups, std::int64_t pauseMs,
                            std::uint8_t confirmed, const Ask& ask, std::int64_t nowMs,
                            const OffTimes& offAt);

// A read found `read` on the card: every group with two or more on goes off whole.
struct GroupsOff {
  std::uint8_t relays = 0;       // the byte to write
  std::uint8_t switchedOff = 0;  // the broken groups' relays that were on
  std::string why;               // for the event and stderr
};
std::optional<GroupsOff> brokenGroups(const std::vector<std::uint8_t>& groups, std::uint8_t read);

// "relays 1 and 2", "relays 1, 2 and 4", "relay 3".
std::string relayList(std::uint8_t relays);

}  // namespace schaltix::bridge
