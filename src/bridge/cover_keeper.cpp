#include "bridge/cover_keeper.h"

#include <cmath>

namespace schaltix::bridge {

namespace {

std::uint8_t bitOf(int relay) { return static_cast<std::uint8_t>(1u << (relay - 1)); }

}  // namespace

std::string coverStateJson(const std::string& state, std::optional<double> position) {
  // The state is one of the machine's own words: nothing in it needs escaping.
  return "{\"state\":\"" + state + "\",\"position\":" +
         (position ? std::to_string(static_cast<int>(std::lround(*position)))
                   : std::string("null")) +
         "}";
}

CoverKeeper::CoverKeeper(const std::map<int, CardRules>& rules) {
  for (const auto& [card, r] : rules) {
    if (card < 1 || card > 255) continue;
    for (const CoverRules& cover : r.covers) {
      Cover c{"card" + std::to_string(card) + "/cover/" + cover.name,
              static_cast<std::uint8_t>(card),
              cover,
              r.interlockPauseMs,
              CoverMotion(cover.travelMs, r.interlockPauseMs),
              std::nullopt,
              std::nullopt,
              false};
      covers_.push_back(std::move(c));
    }
  }
}

std::uint8_t CoverKeeper::pairOf(const Cover& c) const {
  return static_cast<std::uint8_t>(bitOf(c.rules.open) | bitOf(c.rules.close));
}

std::uint8_t CoverKeeper::wanted(const Cover& c) const {
  switch (c.motion.motor()) {
    case CoverMotor::opening:
      return bitOf(c.rules.open);
    case CoverMotor::closing:
      return bitOf(c.rules.close);
    case CoverMotor::off:
      break;
  }
  return 0;
}

// A cover that comes to rest has a position to keep.
void CoverKeeper::cameToRest(CoverMotion::Phase before, const Cover& c) {
  if (before != CoverMotion::Phase::still && c.motion.phase() == CoverMotion::Phase::still)
    ++version_;
}

void CoverKeeper::unknown(Cover& c) {
  c.motion = CoverMotion(c.rules.travelMs, c.pauseMs);
  ++version_;
}

std::string CoverKeeper::command(std::uint8_t card, const std::string& name,
                                 const CoverCommand& command, std::int64_t nowMs) {
  const int i = find(card, name);
  if (i < 0) return "card " + std::to_string(card) + " has no cover \"" + name + "\"";
  Cover& c = covers_[static_cast<std::size_t>(i)];
  const CoverMotion::Phase before = c.motion.phase();
  std::string error = c.motion.command(command, nowMs);
  if (error.empty()) c.told = true;
  cameToRest(before, c);
  return error;
}

void CoverKeeper::tick(std::int64_t nowMs) {
  for (Cover& c : covers_) {
    const CoverMotion::Phase before = c.motion.phase();
    c.motion.tick(nowMs);
    cameToRest(before, c);
  }
}

std::optional<std::int64_t> CoverKeeper::nextDeadline() const {
  std::optional<std::int64_t> next;
  for (const Cover& c : covers_) {
    const std::optional<std::int64_t> at = c.motion.nextDeadline();
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::optional<CardRequest> CoverKeeper::frameFor(std::uint8_t card,
                                                 std::optional<std::uint8_t> relays,
                                                 bool stopping) const {
  for (const Cover& c : covers_) {
    if (c.card != card) continue;
    const std::uint8_t pair = pairOf(c);
    std::uint8_t held = 0;
    if (relays) {
      held = *relays & pair;
    } else if (stopping) {
      held = static_cast<std::uint8_t>((c.seenPair.value_or(0) | c.aimed.value_or(0)) & pair);
      if (c.mayRun) held = pair;
    } else {
      continue;
    }
    if (stopping) {
      if (!c.stopWritten && held != 0) return CardRequest{CardAction::switchOff, card, pair};
      continue;
    }
    const std::uint8_t want = wanted(c);
    if (const auto off = static_cast<std::uint8_t>(held & ~want); off != 0)
      return CardRequest{CardAction::switchOff, card, off};
    if (const auto on = static_cast<std::uint8_t>(want & ~held); on != 0)
      return CardRequest{CardAction::switchOn, card, on};
  }
  return std::nullopt;
}

void CoverKeeper::frameOut(const CardRequest& frame, std::uint8_t relays, bool stopping) {
  std::uint8_t after = relays;
  if (frame.action == CardAction::switchOn)
    after = static_cast<std::uint8_t>(relays | frame.relays);
  if (frame.action == CardAction::switchOff)
    after = static_cast<std::uint8_t>(relays & ~frame.relays);
  for (Cover& c : covers_) {
    if (c.card != frame.card || (pairOf(c) & frame.relays) == 0) continue;
    c.aimed = static_cast<std::uint8_t>(after & pairOf(c));
    if (stopping) c.stopWritten = true;
  }
}

void CoverKeeper::switchedOn(const CardRequest& frame, std::int64_t nowMs) {
  for (Cover& c : covers_)
    if (c.card == frame.card && (wanted(c) & frame.relays) != 0) c.motion.began(nowMs);
}

std::vector<std::string> CoverKeeper::seen(std::uint8_t card, std::uint8_t relays,
                                           std::int64_t nowMs) {
  std::vector<std::string> said;
  for (Cover& c : covers_) {
    if (c.card != card) continue;
    const auto held = static_cast<std::uint8_t>(relays & pairOf(c));
    const std::uint8_t want = wanted(c);
    // What the cover's own frames explain: unchanged, what it aimed at or wants, or (seen
    // for the first time) nothing on that it does not want.
    // A cover told anything before its card was read goes as it was told, a stop as much as
    // a move: what the card holds that it does not want is switched off by its frames.
    const bool own = held == c.seenPair || held == c.aimed || held == want ||
                     (!c.seenPair && ((held & ~want) == 0 || c.told));
    c.seenPair = held;
    c.aimed.reset();
    c.mayRun = false;
    c.told = false;
    if (own) continue;
    unknown(c);
    const std::uint8_t open = bitOf(c.rules.open);
    const std::uint8_t close = bitOf(c.rules.close);
    if (held != open && held != close) continue;
    const bool opening = held == open;
    c.motion.command({opening ? CoverCommand::Kind::open : CoverCommand::Kind::close, 0}, nowMs);
    // Said once, in the words of the config: the bridge switches this off on its own.
    said.push_back("cover " + c.rules.name + " found with relay " +
                   std::to_string(opening ? c.rules.open : c.rules.close) +
                   " on: a travel of unknown position, ended after the whole travel and a tenth");
  }
  return said;
}

void CoverKeeper::lost(std::uint8_t card) {
  for (Cover& c : covers_) {
    if (card != 0 && c.card != card) continue;
    // What the bridge's stop switches off, if the card is set up again before it.
    if (c.motion.motor() != CoverMotor::off || (c.seenPair.value_or(0) | c.aimed.value_or(0)))
      c.mayRun = true;
    if (c.motion.position(0) || c.motion.phase() != CoverMotion::Phase::still) unknown(c);
    c.seenPair.reset();
    c.aimed.reset();
    c.told = false;
  }
}

void CoverKeeper::stopAll(std::int64_t nowMs) {
  for (Cover& c : covers_) {
    if (c.motion.phase() == CoverMotion::Phase::still) continue;
    c.motion.command({CoverCommand::Kind::stop, 0}, nowMs);
    ++version_;
  }
}

int CoverKeeper::find(std::uint8_t card, const std::string& name) const {
  for (std::size_t i = 0; i < covers_.size(); ++i)
    if (covers_[i].card == card && covers_[i].rules.name == name) return static_cast<int>(i);
  return -1;
}

std::string CoverKeeper::state(std::size_t i, std::int64_t nowMs) const {
  return covers_[i].motion.stateText(nowMs);
}

std::string CoverKeeper::json(std::size_t i, std::int64_t nowMs) const {
  return coverStateJson(state(i, nowMs), covers_[i].motion.position(nowMs));
}

std::vector<CoverPosition> CoverKeeper::positions(std::int64_t nowMs) const {
  std::vector<CoverPosition> out;
  for (const Cover& c : covers_) out.push_back({c.card, c.rules.name, c.motion.position(nowMs)});
  return out;
}

void CoverKeeper::restore(const std::vector<CoverPosition>& positions) {
  for (const CoverPosition& p : positions) {
    for (Cover& c : covers_) {
      if (c.card != p.card || c.rules.name != p.name) continue;
      if (c.motion.phase() != CoverMotion::Phase::still || c.seenPair) continue;
      c.motion = CoverMotion(c.rules.travelMs, c.pauseMs, p.position);
    }
  }
}

}  // namespace schaltix::bridge
