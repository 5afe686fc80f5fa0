#include "bridge/turns.h"

#include <algorithm>

namespace schaltix::bridge {

TurnKind nextTurn(const Waiting& w) {
  if (w.pulseEndDue) return TurnKind::pulseEnd;
  if (w.readBackDue) return TurnKind::readBack;
  const bool commands = w.command || w.local;
  // A poll that is due gets every other turn while commands wait, so neither starves.
  if (w.pollDue && (!commands || w.last == TurnKind::command || w.last == TurnKind::local))
    return TurnKind::poll;
  if (w.command && (!w.local || *w.command < *w.local)) return TurnKind::command;
  if (w.local) return TurnKind::local;
  return TurnKind::none;
}

void PollPlan::request(std::int64_t now) {
  if (step_ != Step::idle || requested_) return;
  requested_ = lastAsked_ ? std::max(now, *lastAsked_ + kRingRequestGapMs) : now;
}

bool PollPlan::broadcastDue(std::int64_t now) const {
  if (step_ == Step::readBack) return true;
  if (step_ != Step::idle) return false;
  const std::optional<std::int64_t> at = nextAt();
  return at && now >= *at;
}

std::optional<std::int64_t> PollPlan::nextAt() const {
  if (step_ != Step::idle) return std::nullopt;
  if (requested_ && nextAt_) return std::min(*requested_, *nextAt_);
  return requested_ ? requested_ : nextAt_;
}

void PollPlan::broadcastStarted(std::int64_t now) {
  step_ = Step::reading;
  if (requested_) lastAsked_ = now;
  requested_.reset();
}

void PollPlan::ended(std::int64_t now) {
  step_ = Step::idle;
  if (pollMs_ > 0) nextAt_ = now + pollMs_;
}

void PollPlan::reset() {
  step_ = Step::idle;
  nextAt_.reset();
  requested_.reset();
}

void SetupPlan::rescan(std::int64_t now, bool running) {
  const std::int64_t at = lastRescan_ ? std::max(now, *lastRescan_ + kRingRequestGapMs) : now;
  if (running && !rescan_) {
    rescan_ = lastRescan_ = at;
  } else if (!running && (!at_ || *at_ > at)) {
    at_ = lastRescan_ = at;
  }
}

void SetupPlan::takeRescan(std::int64_t now) {
  rescan_.reset();
  at_ = now;
}

void SetupPlan::started(std::int64_t now) {
  at_.reset();
  last_ = now;
}

void SetupPlan::silent(std::int64_t now) {
  at_ = now + retryGapMs();
  rescan_.reset();
}

void SetupPlan::soon(std::int64_t now) {
  rescan_.reset();
  at_ = recoveries_ > 0 && last_ ? std::max(now, *last_ + retryGapMs()) : now;
  ++recoveries_;
}

void SetupPlan::lineLost() {
  at_.reset();
  rescan_.reset();
}

std::int64_t SetupPlan::retryGapMs() const {
  return pollMs_ > 0 ? std::min<std::int64_t>(pollMs_, kSetupRetryMs) : kSetupRetryMs;
}

}  // namespace schaltix::bridge
