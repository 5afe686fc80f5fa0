// The bridge's payloads as text: states, replies, events and its own info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/relay_rules.h"

namespace schaltix::bridge {

// {"card": 1, "relays": 9, "on": [1, 4]}, as schaltixctl --json prints it.
std::string cardJson(std::uint8_t card, std::uint8_t relays);
// "ON" or "OFF" for relay 1-8.
std::string relayState(std::uint8_t relays, int relay);

// {"status": "ok", "card": N, "relays": R, "on": [...]}, with "id" when the command had one,
// and "switched_off": [...] for the relays an interlock switched off first.
std::string okReply(std::uint8_t card, std::uint8_t relays, std::string_view id,
                    std::uint8_t switchedOff = 0);
// {"status": "ok", "cards": N} for the bridge's own requests.
std::string okRingReply(std::size_t cards, std::string_view id);
std::string errorReply(std::string_view error, std::string_view id);

// bridge/event for a command that failed and asked for no reply.
std::string errorEvent(std::string_view topic, std::string_view error, std::string_view id);
// bridge/event for anything else: {"event": kind, "card": N (when not 0), "detail": ...}.
std::string ringEvent(std::string_view kind, int card, std::string_view detail);

// {"event": "errors_left_out", "count": N}: error events not sent in the last second.
std::string leftOutEvent(std::uint64_t count);

struct BridgeInfo {
  std::string version;
  std::string port;
  bool lineConnected = false;
  std::vector<std::uint8_t> firmware;  // each card's, in ring order
  std::uint64_t commands = 0;
  std::uint64_t errors = 0;
  std::string mqtt;                 // the protocol's version on the broker connection
  std::vector<std::string> denied;  // "subscribe <filter>: <reason>", "publish <topic>: ..."
  bool lineLent = false;            // lent to a run that keeps it past its time
};
std::string infoJson(const BridgeInfo& info);

// card<N>/info: {"card": N, "name": ..., "firmware": F, "options": O, "relays": [8 names],
// "rules": {...}}, without "options" while the option byte is not known and without "rules" for
// a card that carries none. The rules, in seconds: {"interlock": [[1, 2]], "interlock_pause":
// 0.5, "max_on": {"5": 1800}, "after_power_cut": "off", "covers": [{"name": ..., "open": 1,
// "close": 2, "travel": 25, "device_class": ...}]}, each key only where the card has one
// (the pause with any interlock or cover; what comes after a power cut always).
std::string cardInfoJson(int card, const std::string& name, std::uint8_t firmware,
                         std::optional<std::uint8_t> options,
                         const std::vector<std::string>& relays, const CardRules* rules = nullptr);
// card<N>/stats: {"card": N, "switches": [8 counts]}
std::string cardStatsJson(int card, const std::uint64_t (&switches)[8]);
// bridge/stats: {"exchanges": E, "retries": R, "median_answer_ms": M}, and "longest_turn_ms"
// once the loop that drives the bridge has measured one
std::string bridgeStatsJson(std::uint64_t exchanges, std::uint64_t retries, double medianMs,
                            std::optional<double> longestTurnMs = std::nullopt);

}  // namespace schaltix::bridge
