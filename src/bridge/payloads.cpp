#include "bridge/payloads.h"

#include <nlohmann/json.hpp>

#include "card/relay_json.h"

namespace schaltix::bridge {

namespace {

using nlohmann::ordered_json;

ordered_json onList(std::uint8_t relays) {
  ordered_json on = ordered_json::array();
  for (int relay = 1; relay <= 8; ++relay)
    if ((relays & (1u << (relay - 1))) != 0) on.push_back(relay);
  return on;
}

// Bytes that are not UTF-8 (an id cannot hold them, but a topic may) are replaced, not thrown.
std::string text(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string cardJson(std::uint8_t card, std::uint8_t relays) {
  return "{" + card::relayJsonFields(card, relays) + "}";
}

std::string relayState(std::uint8_t relays, int relay) {
  return (relays & (1u << (relay - 1))) != 0 ? "ON" : "OFF";
}

std::string okReply(std::uint8_t card, std::uint8_t relays, std::string_view id) {
  ordered_json reply{{"status", "ok"}, {"card", card}, {"relays", relays}, {"on", onList(relays)}};
  if (!id.empty()) reply["id"] = id;
  return text(reply);
}

std::string okRingReply(std::size_t cards, std::string_view id) {
  ordered_json reply{{"status", "ok"}, {"cards", cards}};
  if (!id.empty()) reply["id"] = id;
  return text(reply);
}

std::string errorReply(std::string_view error, std::string_view id) {
  ordered_json reply{{"status", "error"}, {"error", error}};
  if (!id.empty()) reply["id"] = id;
  return text(reply);
}

std::string errorEvent(std::string_view topic, std::string_view error, std::string_view id) {
  ordered_json event{{"event", "error"}, {"topic", topic}, {"error", error}};
  if (!id.empty()) event["id"] = id;
  return text(event);
}

std::string ringEvent(std::string_view kind, int card, std::string_view detail) {
  ordered_json event{{"event", kind}};
  if (card != 0) event["card"] = card;
  if (!detail.empty()) event["detail"] = detail;
  return text(event);
}

std::string infoJson(const BridgeInfo& info) {
  ordered_json firmware = ordered_json::array();
  for (const std::uint8_t f : info.firmware) firmware.push_back(f);
  return text(ordered_json{{"version", info.version},
                           {"port", info.port},
                           {"line", info.lineConnected ? "connected" : "disconnected"},
                           {"cards", info.firmware.size()},
                           {"firmware", firmware},
                           {"commands", info.commands},
                           {"errors", info.errors}});
}

}  // namespace schaltix::bridge
