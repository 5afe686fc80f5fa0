#include "bridge/payloads.h"

#include <cmath>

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

// Whole seconds as integers, so that a limit the user wrote as 1800 reads back as 1800.
ordered_json seconds(std::int64_t ms) {
  if (ms % 1000 == 0) return ms / 1000;
  return static_cast<double>(ms) / 1000;
}

ordered_json rulesJson(const CardRules& rules) {
  ordered_json out = ordered_json::object();
  if (!rules.interlock.empty()) out["interlock"] = rules.interlock;
  if (!rules.interlock.empty() || !rules.covers.empty())
    out["interlock_pause"] = seconds(rules.interlockPauseMs);
  if (!rules.maxOnMs.empty()) {
    ordered_json limits = ordered_json::object();
    for (const auto& [relay, ms] : rules.maxOnMs) limits[std::to_string(relay)] = seconds(ms);
    out["max_on"] = limits;
  }
  out["after_power_cut"] = rules.afterPowerCut == AfterPowerCut::restore ? "restore" : "off";
  if (!rules.covers.empty()) {
    ordered_json covers = ordered_json::array();
    for (const CoverRules& cover : rules.covers) {
      ordered_json c{{"name", cover.name},
                     {"open", cover.open},
                     {"close", cover.close},
                     {"travel", seconds(cover.travelMs)}};
      if (!cover.deviceClass.empty()) c["device_class"] = cover.deviceClass;
      covers.push_back(c);
    }
    out["covers"] = covers;
  }
  return out;
}

}  // namespace

std::string cardJson(std::uint8_t card, std::uint8_t relays) {
  return "{" + card::relayJsonFields(card, relays) + "}";
}

std::string relayState(std::uint8_t relays, int relay) {
  return (relays & (1u << (relay - 1))) != 0 ? "ON" : "OFF";
}

std::string okReply(std::uint8_t card, std::uint8_t relays, std::string_view id,
                    std::uint8_t switchedOff) {
  ordered_json reply{{"status", "ok"}, {"card", card}, {"relays", relays}, {"on", onList(relays)}};
  if (switchedOff != 0) reply["switched_off"] = onList(switchedOff);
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
                           {"line", info.lineLent        ? "lent"
                                    : info.lineConnected ? "connected"
                                                         : "disconnected"},
                           {"cards", info.firmware.size()},
                           {"firmware", firmware},
                           {"commands", info.commands},
                           {"errors", info.errors},
                           {"mqtt", info.mqtt},
                           {"denied", info.denied}});
}

std::string leftOutEvent(std::uint64_t count) {
  return text(ordered_json{{"event", "errors_left_out"}, {"count", count}});
}

std::string cardInfoJson(int card, const std::string& name, std::uint8_t firmware,
                         std::optional<std::uint8_t> options,
                         const std::vector<std::string>& relays, const CardRules* rules) {
  ordered_json info{{"card", card}, {"name", name}, {"firmware", firmware}};
  if (options) info["options"] = *options;
  info["relays"] = relays;
  if (rules != nullptr && !noRules(*rules)) info["rules"] = rulesJson(*rules);
  return text(info);
}

std::string cardStatsJson(int card, const std::uint64_t (&switches)[8]) {
  ordered_json counts = ordered_json::array();
  for (const std::uint64_t c : switches) counts.push_back(c);
  return text(ordered_json{{"card", card}, {"switches", counts}});
}

std::string bridgeStatsJson(std::uint64_t exchanges, std::uint64_t retries, double medianMs,
                            std::optional<double> longestTurnMs) {
  ordered_json stats{{"exchanges", exchanges},
                     {"retries", retries},
                     {"median_answer_ms", std::round(medianMs * 10) / 10}};
  if (longestTurnMs) stats["longest_turn_ms"] = std::round(*longestTurnMs * 100) / 100;
  return text(stats);
}

}  // namespace schaltix::bridge
