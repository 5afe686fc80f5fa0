// A cover: one motor on two relays, one for each way, moved by time. Its position (0 closed,
// 100 open) follows from the travel time; a travel to an end runs a tenth of the travel longer
// to be sure to reach the stop, and only such a travel makes an unknown position known. A
// reversal switches the motor off and waits out the pause before it runs the other way. The
// machine runs in the caller's time: it is told the time with each call and says when it wants
// to be called again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/relay_rules.h"
#include "bridge/relay_rules_interlock.h"

namespace schaltix::bridge {

enum class CoverMotor { off, opening, closing };

struct CoverCommand {
  enum class Kind { open, close, stop, position };
  Kind kind = Kind::stop;
  int position = 0;  // for Kind::position: 0-100
};

class CoverMotion {
 public:
  enum class Phase {
    still,      // the motor is off
    opening,    // running open, to target_ or the end
    closing,    // running closed, to target_ or the end
    reversing,  // off, waiting out the pause before running the other way
  };

  CoverMotion(std::int64_t travelMs, std::int64_t pauseMs,
              std::optional<double> position = std::nullopt);

  // Empty, or why it cannot be done (nothing changes then).
  std::string command(const CoverCommand& command, std::int64_t nowMs);
  // Time has passed: a travel ends, a pause is over.
  void tick(std::int64_t nowMs);
  // The motor was seen to start only at `atMs` (its relay waited for the line or for its
  // interlock's pause): the travel runs from there, its whole length.
  void began(std::int64_t atMs);

  Phase phase() const { return phase_; }
  CoverMotor motor() const;
  std::optional<std::int64_t> nextDeadline() const;
  // 0-100, or none while it is unknown.
  std::optional<double> position(std::int64_t nowMs) const;
  // "opening", "closing", "open", "closed" or "stopped".
  std::string stateText(std::int64_t nowMs) const;

 private:
  void move(CoverMotor way, std::optional<double> target, std::int64_t nowMs);
  void run(CoverMotor way, std::optional<double> target, std::int64_t fromMs);
  void halt(std::int64_t atMs);

  std::int64_t travelMs_;
  std::int64_t pauseMs_;
  Phase phase_ = Phase::still;
  std::optional<double> position_;  // still or reversing: where it is; moving: where it began
  std::int64_t sinceMs_ = 0;        // when the travel or the pause began
  std::int64_t untilMs_ = 0;        // when it ends
  std::optional<double> target_;    // none: the end in the way it runs
  CoverMotor pendingWay_ = CoverMotor::off;  // reversing: the way after the pause
  std::optional<double> pendingTarget_;
  CoverMotor lastWay_ = CoverMotor::off;  // the way it ran last, and when that ended
  std::optional<std::int64_t> lastOffMs_;
};

// What the cover's motor asks of its card: its way's relay on (the interlock of the pair sees
// that the other one is off first, for the pause), or both off.
Ask coverAsk(const CoverRules& cover, CoverMotor motor);

}  // namespace schaltix::bridge
