// What the bridge says on the broker, made from what it knows: the retained states, info and
// figures of every card and of the bridge, the events, and the answers to commands. Everything
// passes through BrokerState, so that a retained topic goes out only when it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/broker_state.h"
#include "bridge/card_model.h"
#include "bridge/command_book.h"
#include "bridge/discovery.h"
#include "bridge/line_stats.h"
#include "bridge/payloads.h"
#include "bridge/pulses.h"

namespace schaltix::bridge {

class Publisher {
 public:
  explicit Publisher(const BridgeConfig& config) : config_(config) {}

  BrokerState& broker() { return broker_; }
  HandOvers& handOvers() { return handOvers_; }
  const HandOvers& handOvers() const { return handOvers_; }
  const BrokerState& broker() const { return broker_; }
  std::string topic(const std::string& levels) const;

  void event(const std::string& kind, int card, const std::string& detail);
  void pulseEvents(const std::vector<Pulse>& pulses, const std::string& kind,
                   const std::string& detail);
  // Replies to their response topics; errors of commands that asked for none as events, at
  // most kErrorEventsPerSecond a second, then one that says how many were left out.
  void answers(std::vector<Answer> answers, std::int64_t now);

  void info(const BridgeInfo& info, bool force = false);
  // The card's relays, while they are known.
  void state(std::uint8_t card, const CardState& s, bool force = false);
  // Its states may have been written by someone else: they go out again at the next read.
  void forgetState(std::uint8_t card);
  void availability(std::uint8_t card, const CardState& s, bool force = false);
  void cardInfo(std::uint8_t card, const CardState& s, bool force = false);
  void cardStats(std::uint8_t card, const CardState& s, std::int64_t now);
  void lineStats(const LineStats& stats, std::int64_t now);
  // The longest turn of the loop that drives the bridge, in ms: it goes with the line's figures.
  void setLongestTurnMs(double ms) { longestTurnMs_ = ms; }
  // Discovery configs are large and change only with the card: they are sent, not held. Card 0
  // is the bridge's own. A hand-over from the other form counts only once it reached a broker.
  void discovery(std::uint8_t card, const CardState* s);
  // Every retained topic of a card that left, and its entities.
  void removal(std::uint8_t card);
  // A new broker session, or Home Assistant back: all of it again. `online`: the bridge's state.
  void everything(bool online, const BridgeInfo& info, const CardModel& cards,
                  const LineStats& stats);

 private:
  const BridgeConfig& config_;
  BrokerState broker_;
  HandOvers handOvers_;
  std::optional<double> longestTurnMs_;
};

}  // namespace schaltix::bridge
