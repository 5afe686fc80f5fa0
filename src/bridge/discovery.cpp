#include "bridge/discovery.h"

#include <nlohmann/json.hpp>

namespace schaltix::bridge {

namespace {

using nlohmann::ordered_json;

std::string bridgeDeviceId(const BridgeConfig& config) { return "schaltix_" + config.id; }

std::string cardDeviceId(const BridgeConfig& config, int card) {
  return bridgeDeviceId(config) + "_c" + std::to_string(card);
}

const CardNames* namesOf(const BridgeConfig& config, int card) {
  const auto it = config.names.find(card);
  return it == config.names.end() ? nullptr : &it->second;
}

ordered_json origin(const BridgeConfig& config) {
  return {{"name", "schaltix-mqtt"}, {"sw_version", config.version}};
}

ordered_json availability(const std::string& topic) {
  return {{"topic", topic}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
}

std::string text(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string configTopic(const BridgeConfig& config, const std::string& component,
                        const std::string& uniqueId) {
  return config.discoveryPrefix + "/" + component + "/" + uniqueId + "/config";
}

}  // namespace

std::string bridgeTopic(const BridgeConfig& config, const std::string& levels) {
  return config.baseTopic + "/" + config.id + "/" + levels;
}

std::string relayUniqueId(const BridgeConfig& config, int card, int relay) {
  return cardDeviceId(config, card) + "_r" + std::to_string(relay);
}

std::string entityObjectId(const std::string& text) {
  std::string id;
  for (const char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (kept) {
      id += c;
    } else if (!id.empty() && id.back() != '_') {
      id += '_';
    }
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

std::string cardName(const BridgeConfig& config, int card) {
  const CardNames* names = namesOf(config, card);
  if (names != nullptr && !names->name.empty()) return names->name;
  return config.id + " card " + std::to_string(card);
}

std::string relayName(const BridgeConfig& config, int card, int relay) {
  const CardNames* names = namesOf(config, card);
  if (names != nullptr) {
    const auto it = names->relays.find(relay);
    if (it != names->relays.end() && !it->second.empty()) return it->second;
  }
  return "Relay " + std::to_string(relay);
}

Retained relayDiscovery(const BridgeConfig& config, int card, int relay, std::uint8_t firmware) {
  const std::string uniqueId = relayUniqueId(config, card, relay);
  const std::string relayTopic =
      bridgeTopic(config, "card" + std::to_string(card) + "/relay" + std::to_string(relay));
  const ordered_json payload{
      {"name", relayName(config, card, relay)},
      {"unique_id", uniqueId},
      {"default_entity_id", "switch." + entityObjectId(uniqueId)},
      {"command_topic", relayTopic + "/set"},
      {"state_topic", relayTopic},
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
      {"state_on", "ON"},
      {"state_off", "OFF"},
      {"optimistic", false},
      {"retain", false},
      {"qos", 1},
      {"availability",
       ordered_json::array(
           {availability(bridgeTopic(config, "bridge/state")),
            availability(bridgeTopic(config, "card" + std::to_string(card) + "/availability"))})},
      {"availability_mode", "all"},
      {"device",
       {{"identifiers", ordered_json::array({cardDeviceId(config, card)})},
        {"name", cardName(config, card)},
        {"manufacturer", "Schaltix"},
        {"model", "Relay card, 8 relays"},
        {"sw_version", std::to_string(firmware)},
        {"via_device", bridgeDeviceId(config)}}},
      {"origin", origin(config)},
  };
  return {configTopic(config, "switch", uniqueId), text(payload)};
}

Retained relayRemoval(const BridgeConfig& config, int card, int relay) {
  return {configTopic(config, "switch", relayUniqueId(config, card, relay)), ""};
}

Retained bridgeDiscovery(const BridgeConfig& config) {
  const std::string uniqueId = bridgeDeviceId(config) + "_line";
  const ordered_json payload{
      {"name", "Line"},
      {"unique_id", uniqueId},
      {"default_entity_id", "binary_sensor." + entityObjectId(uniqueId)},
      {"device_class", "connectivity"},
      {"entity_category", "diagnostic"},
      {"state_topic", bridgeTopic(config, "bridge/info")},
      {"value_template", "{{ 'ON' if value_json.line == 'connected' else 'OFF' }}"},
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
      {"qos", 1},
      {"availability", ordered_json::array({availability(bridgeTopic(config, "bridge/state"))})},
      {"device",
       {{"identifiers", ordered_json::array({bridgeDeviceId(config)})},
        {"name", "schaltix-mqtt " + config.id},
        {"manufacturer", "Schaltix"},
        {"model", "schaltix-mqtt"},
        {"sw_version", config.version}}},
      {"origin", origin(config)},
  };
  return {configTopic(config, "binary_sensor", uniqueId), text(payload)};
}

}  // namespace schaltix::bridge
