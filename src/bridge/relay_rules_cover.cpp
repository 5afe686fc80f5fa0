#include "bridge/relay_rules_cover.h"

#include <algorithm>
#include <cmath>

namespace schaltix::bridge {

namespace {

constexpr double kOpen = 100;
constexpr double kClosed = 0;

double endOf(CoverMotor way) { return way == CoverMotor::opening ? kOpen : kClosed; }

CoverMotor opposite(CoverMotor way) {
  return way == CoverMotor::opening ? CoverMotor::closing : CoverMotor::opening;
}

}  // namespace

CoverMotion::CoverMotion(std::int64_t travelMs, std::int64_t pauseMs,
                         std::optional<double> position)
    // A travel of no time cannot be divided by; the rules' check refuses one anyway.
    : travelMs_(std::max<std::int64_t>(travelMs, 1)), pauseMs_(pauseMs) {
  if (position) position_ = std::clamp(*position, kClosed, kOpen);
}

CoverMotor CoverMotion::motor() const {
  if (phase_ == Phase::opening) return CoverMotor::opening;
  if (phase_ == Phase::closing) return CoverMotor::closing;
  return CoverMotor::off;
}

std::optional<std::int64_t> CoverMotion::nextDeadline() const {
  if (phase_ == Phase::still) return std::nullopt;
  return untilMs_;
}

std::optional<double> CoverMotion::position(std::int64_t nowMs) const {
  if (!position_) return std::nullopt;
  if (phase_ != Phase::opening && phase_ != Phase::closing) return position_;
  const double moved =
      static_cast<double>(std::min(nowMs, untilMs_) - sinceMs_) * 100.0 / travelMs_;
  const double at = phase_ == Phase::opening ? *position_ + moved : *position_ - moved;
  return std::clamp(at, kClosed, kOpen);
}

std::string CoverMotion::stateText(std::int64_t nowMs) const {
  const CoverMotor way = phase_ == Phase::reversing ? pendingWay_ : motor();
  if (way == CoverMotor::opening) return "opening";
  if (way == CoverMotor::closing) return "closing";
  const std::optional<double> at = position(nowMs);
  if (at && *at >= kOpen) return "open";
  if (at && *at <= kClosed) return "closed";
  return "stopped";
}

void CoverMotion::run(CoverMotor way, std::optional<double> target, std::int64_t fromMs) {
  phase_ = way == CoverMotor::opening ? Phase::opening : Phase::closing;
  sinceMs_ = fromMs;
  target_ = target;
  double share = 1;  // of the travel
  if (position_) share = std::fabs(target.value_or(endOf(way)) - *position_) / 100.0;
  // To an end it runs on a tenth of the travel, to reach the stop wherever it really was.
  if (!target) share += 0.1;
  untilMs_ = fromMs + static_cast<std::int64_t>(std::llround(share * travelMs_));
}

void CoverMotion::halt(std::int64_t atMs) {
  position_ = position(atMs);
  lastWay_ = motor();
  lastOffMs_ = atMs;
  phase_ = Phase::still;
}

void CoverMotion::move(CoverMotor way, std::optional<double> target, std::int64_t nowMs) {
  if (motor() == way) {
    if (target == target_) return;
    // The same way: only the goal changes, from where it is now.
    position_ = position(nowMs);
    run(way, target, nowMs);
    return;
  }
  if (phase_ == Phase::reversing) {
    pendingWay_ = way;
    pendingTarget_ = target;
    return;
  }
  if (motor() != CoverMotor::off) halt(nowMs);
  const bool paused = lastWay_ == opposite(way) && lastOffMs_ && *lastOffMs_ + pauseMs_ > nowMs;
  if (!paused) {
    run(way, target, nowMs);
    return;
  }
  phase_ = Phase::reversing;
  pendingWay_ = way;
  pendingTarget_ = target;
  sinceMs_ = *lastOffMs_;
  untilMs_ = *lastOffMs_ + pauseMs_;
}

std::string CoverMotion::command(const CoverCommand& command, std::int64_t nowMs) {
  tick(nowMs);
  switch (command.kind) {
    case CoverCommand::Kind::stop:
      if (motor() != CoverMotor::off) halt(nowMs);
      if (phase_ == Phase::reversing) phase_ = Phase::still;
      return "";
    case CoverCommand::Kind::open:
    case CoverCommand::Kind::close: {
      const CoverMotor way =
          command.kind == CoverCommand::Kind::open ? CoverMotor::opening : CoverMotor::closing;
      // At its end already and known to be: nothing runs.
      if (phase_ == Phase::still && position_ && *position_ == endOf(way)) return "";
      move(way, std::nullopt, nowMs);
      return "";
    }
    case CoverCommand::Kind::position:
      break;
  }
  if (command.position < 0 || command.position > 100) return "a position is 0 to 100";
  if (command.position == 100) return this->command({CoverCommand::Kind::open, 0}, nowMs);
  if (command.position == 0) return this->command({CoverCommand::Kind::close, 0}, nowMs);
  const std::optional<double> at = phase_ == Phase::reversing ? position_ : position(nowMs);
  if (!at) return "its position is unknown until it has opened or closed all the way";
  const double target = command.position;
  if (std::fabs(target - *at) < 0.5) {
    if (motor() != CoverMotor::off) halt(nowMs);
    if (phase_ == Phase::reversing) phase_ = Phase::still;
    return "";
  }
  move(target > *at ? CoverMotor::opening : CoverMotor::closing, target, nowMs);
  return "";
}

void CoverMotion::began(std::int64_t atMs) {
  if ((phase_ != Phase::opening && phase_ != Phase::closing) || atMs <= sinceMs_) return;
  untilMs_ += atMs - sinceMs_;
  sinceMs_ = atMs;
}

void CoverMotion::tick(std::int64_t nowMs) {
  if (phase_ == Phase::reversing && nowMs >= untilMs_) run(pendingWay_, pendingTarget_, untilMs_);
  if ((phase_ == Phase::opening || phase_ == Phase::closing) && nowMs >= untilMs_) {
    const CoverMotor way = motor();
    const double reached = target_.value_or(endOf(way));
    halt(untilMs_);
    position_ = reached;
  }
}

Ask coverAsk(const CoverRules& cover, CoverMotor motor) {
  const auto open = static_cast<std::uint8_t>(1u << (cover.open - 1));
  const auto close = static_cast<std::uint8_t>(1u << (cover.close - 1));
  if (motor == CoverMotor::opening) return {AskKind::on, open};
  if (motor == CoverMotor::closing) return {AskKind::on, close};
  return {AskKind::off, static_cast<std::uint8_t>(open | close)};
}

}  // namespace schaltix::bridge
