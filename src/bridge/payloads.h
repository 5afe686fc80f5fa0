// The bridge's payloads as text: states, replies, events and its own info.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace schaltix::bridge {

// {"card": 1, "relays": 9, "on": [1, 4]}, as schaltixctl --json prints it.
std::string cardJson(std::uint8_t card, std::uint8_t relays);
// "ON" or "OFF" for relay 1-8.
std::string relayState(std::uint8_t relays, int relay);

// {"status": "ok", "card": N, "relays": R, "on": [...]}, with "id" when the command had one.
std::string okReply(std::uint8_t card, std::uint8_t relays, std::string_view id);
// {"status": "ok", "cards": N} for the bridge's own requests.
std::string okRingReply(std::size_t cards, std::string_view id);
std::string errorReply(std::string_view error, std::string_view id);

// bridge/event for a command that failed and asked for no reply.
std::string errorEvent(std::string_view topic, std::string_view error, std::string_view id);
// bridge/event for anything else: {"event": kind, "card": N (when not 0), "detail": ...}.
std::string ringEvent(std::string_view kind, int card, std::string_view detail);

struct BridgeInfo {
  std::string version;
  std::string port;
  bool lineConnected = false;
  std::vector<std::uint8_t> firmware;  // each card's, in ring order
  std::uint64_t commands = 0;
  std::uint64_t errors = 0;
};
std::string infoJson(const BridgeInfo& info);

}  // namespace schaltix::bridge
