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

std::string bridgeLineId(const BridgeConfig& config) { return bridgeDeviceId(config) + "_line"; }

std::string relayLevels(int card, int relay) {
  return "card" + std::to_string(card) + "/relay" + std::to_string(relay);
}

ordered_json cardAvailability(const BridgeConfig& config, int card) {
  return ordered_json::array(
      {availability(bridgeTopic(config, "bridge/state")),
       availability(bridgeTopic(config, "card" + std::to_string(card) + "/availability"))});
}

ordered_json cardDevice(const BridgeConfig& config, int card, std::uint8_t firmware) {
  return {{"identifiers", ordered_json::array({cardDeviceId(config, card)})},
          {"name", cardName(config, card)},
          {"manufacturer", "Schaltix"},
          {"model", "Relay card, 8 relays"},
          {"sw_version", std::to_string(firmware)},
          {"via_device", bridgeDeviceId(config)}};
}

ordered_json bridgeDevice(const BridgeConfig& config) {
  return {{"identifiers", ordered_json::array({bridgeDeviceId(config)})},
          {"name", "schaltix-mqtt " + config.id},
          {"manufacturer", "Schaltix"},
          {"model", "schaltix-mqtt"},
          {"sw_version", config.version}};
}

// What a relay's switch and the bridge's line sensor say in either form; the form adds the
// device, the origin and the shared keys.
ordered_json relaySwitch(const BridgeConfig& config, int card, int relay) {
  const std::string uniqueId = relayUniqueId(config, card, relay);
  const std::string relayTopic = bridgeTopic(config, relayLevels(card, relay));
  ordered_json entity{
      {"name", relayName(config, card, relay)},
      {"unique_id", uniqueId},
      {"default_entity_id", "switch." + entityObjectId(uniqueId)},
      {"command_topic", relayTopic + "/set"},
      {"state_topic", relayTopic},
  };
  // A time limit shows as the entity's attribute "max_on" (seconds). The attributes come from
  // a topic: the card's retained state, whose every message gives the same fixed limit.
  const auto rules = config.rules.find(card);
  if (rules != config.rules.end()) {
    const auto limit = rules->second.maxOnMs.find(relay);
    if (limit != rules->second.maxOnMs.end()) {
      const std::int64_t ms = limit->second;
      const std::string seconds = ms % 1000 == 0 ? std::to_string(ms / 1000)
                                                 : std::to_string(ms / 1000) + "." +
                                                       std::to_string(1000 + ms % 1000).substr(1);
      entity["json_attributes_topic"] = bridgeTopic(config, "card" + std::to_string(card));
      entity["json_attributes_template"] = "{{ {\"max_on\": " + seconds + "} | tojson }}";
    }
  }
  return entity;
}

const CardRules* rulesOf(const BridgeConfig& config, int card) {
  const auto it = config.rules.find(card);
  return it == config.rules.end() ? nullptr : &it->second;
}

// The relays that drive a cover: each is part of the cover entity, not a switch of its own.
std::bitset<9> coverRelays(const BridgeConfig& config, int card) {
  std::bitset<9> relays;
  if (const CardRules* rules = rulesOf(config, card)) {
    for (const CoverRules& cover : rules->covers) {
      if (cover.open >= 1 && cover.open <= 8) relays.set(cover.open);
      if (cover.close >= 1 && cover.close <= 8) relays.set(cover.close);
    }
  }
  return relays;
}

// A cover's retained state is {"state": ..., "position": P or null}. The states are Home
// Assistant's own cover state payloads, so the template passes them through; a position not
// known yet renders empty, which Home Assistant ignores instead of warning that it is no number.
constexpr char kCoverStateTemplate[] = "{{ value_json.state }}";
constexpr char kCoverPositionTemplate[] =
    "{{ value_json.position if value_json.position is number else '' }}";

ordered_json coverEntity(const BridgeConfig& config, int card, const CoverRules& cover) {
  const std::string uniqueId = coverUniqueId(config, card, cover.name);
  const std::string topic =
      bridgeTopic(config, "card" + std::to_string(card) + "/cover/" + cover.name);
  ordered_json entity{
      {"name", cover.name},
      {"unique_id", uniqueId},
      {"default_entity_id", "cover." + entityObjectId(uniqueId)},
      {"command_topic", topic + "/set"},
      {"state_topic", topic},
      {"value_template", kCoverStateTemplate},
      {"position_topic", topic},
      {"position_template", kCoverPositionTemplate},
      {"set_position_topic", topic + "/set"},
  };
  if (!cover.deviceClass.empty()) entity["device_class"] = cover.deviceClass;
  return entity;
}

ordered_json lineSensor(const BridgeConfig& config) {
  const std::string uniqueId = bridgeLineId(config);
  return {
      {"name", "Line"},
      {"unique_id", uniqueId},
      {"default_entity_id", "binary_sensor." + entityObjectId(uniqueId)},
      {"device_class", "connectivity"},
      {"entity_category", "diagnostic"},
      {"state_topic", bridgeTopic(config, "bridge/info")},
      {"value_template", "{{ 'ON' if value_json.line == 'connected' else 'OFF' }}"},
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
  };
}

std::string deviceTopic(const BridgeConfig& config, const std::string& deviceId) {
  return configTopic(config, "device", deviceId);
}

// The config topics of the form not in use.
std::vector<std::string> otherFormTopics(const BridgeConfig& config, int card) {
  std::vector<std::string> topics;
  if (config.discoveryForm == DiscoveryForm::device) {
    if (card == 0) return {configTopic(config, "binary_sensor", bridgeLineId(config))};
    const std::bitset<9> covered = coverRelays(config, card);
    for (int relay = 1; relay <= 8; ++relay)
      if (!covered.test(relay))
        topics.push_back(configTopic(config, "switch", relayUniqueId(config, card, relay)));
    if (const CardRules* rules = rulesOf(config, card))
      for (const CoverRules& cover : rules->covers)
        topics.push_back(configTopic(config, "cover", coverUniqueId(config, card, cover.name)));
    return topics;
  }
  return {deviceTopic(config, card == 0 ? bridgeDeviceId(config) : cardDeviceId(config, card))};
}

// Home Assistant takes this on a config topic as "the entities here move to another config".
constexpr char kHandOver[] = R"({"migrate_discovery":true})";

}  // namespace

std::string bridgeTopic(const BridgeConfig& config, const std::string& levels) {
  return config.baseTopic + "/" + config.id + "/" + levels;
}

std::string relayUniqueId(const BridgeConfig& config, int card, int relay) {
  return cardDeviceId(config, card) + "_r" + std::to_string(relay);
}

std::string coverUniqueId(const BridgeConfig& config, int card, const std::string& cover) {
  return cardDeviceId(config, card) + "_cover_" + cover;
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

namespace {

// What every entity of a card carries in its own config: it shows what the card confirmed, not
// what it was told, and is there while the bridge and the card are.
ordered_json cardEntityKeys(const BridgeConfig& config, int card, std::uint8_t firmware) {
  return ordered_json{
      {"optimistic", false},
      {"retain", false},
      {"qos", 1},
      {"availability", cardAvailability(config, card)},
      {"availability_mode", "all"},
      {"device", cardDevice(config, card, firmware)},
      {"origin", origin(config)},
  };
}

}  // namespace

Retained relayDiscovery(const BridgeConfig& config, int card, int relay, std::uint8_t firmware) {
  ordered_json payload = relaySwitch(config, card, relay);
  payload.update(ordered_json{
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
      {"state_on", "ON"},
      {"state_off", "OFF"},
  });
  payload.update(cardEntityKeys(config, card, firmware));
  return {configTopic(config, "switch", relayUniqueId(config, card, relay)), text(payload)};
}

Retained bridgeDiscovery(const BridgeConfig& config) {
  ordered_json payload = lineSensor(config);
  payload.update(ordered_json{
      {"qos", 1},
      {"availability", ordered_json::array({availability(bridgeTopic(config, "bridge/state"))})},
      {"device", bridgeDevice(config)},
      {"origin", origin(config)},
  });
  return {configTopic(config, "binary_sensor", bridgeLineId(config)), text(payload)};
}

Retained coverDiscovery(const BridgeConfig& config, int card, const CoverRules& cover,
                        std::uint8_t firmware) {
  ordered_json payload = coverEntity(config, card, cover);
  payload.update(ordered_json{
      {"payload_open", "OPEN"},
      {"payload_close", "CLOSE"},
      {"payload_stop", "STOP"},
      {"state_open", "open"},
      {"state_opening", "opening"},
      {"state_closed", "closed"},
      {"state_closing", "closing"},
      {"state_stopped", "stopped"},
      {"position_open", 100},
      {"position_closed", 0},
  });
  payload.update(cardEntityKeys(config, card, firmware));
  return {configTopic(config, "cover", coverUniqueId(config, card, cover.name)), text(payload)};
}

// The switches' and covers' keys left out here are Home Assistant's defaults (ON and OFF; OPEN,
// CLOSE and STOP; the cover states by their own names; positions 100 open and 0 closed; not
// retained); "optimistic" stays, as the state shown must be the one the card confirmed. A
// cover's relay is a component with its platform alone: that is how Home Assistant drops the
// switch an earlier config of this device held, and it ignores it when there was none.
Retained cardDeviceDiscovery(const BridgeConfig& config, int card, std::uint8_t firmware) {
  ordered_json components = ordered_json::object();
  const std::bitset<9> covered = coverRelays(config, card);
  for (int relay = 1; relay <= 8; ++relay) {
    ordered_json component{{"platform", "switch"}};
    if (!covered.test(relay)) {
      component.update(relaySwitch(config, card, relay));
      component["optimistic"] = false;
      component["retain"] = false;
    }
    components[relayUniqueId(config, card, relay)] = std::move(component);
  }
  if (const CardRules* rules = rulesOf(config, card)) {
    for (const CoverRules& cover : rules->covers) {
      ordered_json component{{"platform", "cover"}};
      component.update(coverEntity(config, card, cover));
      component["optimistic"] = false;
      component["retain"] = false;
      components[coverUniqueId(config, card, cover.name)] = std::move(component);
    }
  }
  const ordered_json payload{
      {"device", cardDevice(config, card, firmware)},
      {"origin", origin(config)},
      {"availability", cardAvailability(config, card)},
      {"availability_mode", "all"},
      {"qos", 1},
      {"components", std::move(components)},
  };
  return {deviceTopic(config, cardDeviceId(config, card)), text(payload)};
}

Retained bridgeDeviceDiscovery(const BridgeConfig& config) {
  ordered_json component{{"platform", "binary_sensor"}};
  component.update(lineSensor(config));
  const ordered_json payload{
      {"device", bridgeDevice(config)},
      {"origin", origin(config)},
      {"availability", ordered_json::array({availability(bridgeTopic(config, "bridge/state"))})},
      {"qos", 1},
      {"components", {{bridgeLineId(config), std::move(component)}}},
  };
  return {deviceTopic(config, bridgeDeviceId(config)), text(payload)};
}

std::vector<Retained> discoveryOf(const BridgeConfig& config, int card, std::uint8_t firmware,
                                  bool handOver) {
  std::vector<Retained> out;
  const std::vector<std::string> others =
      handOver ? otherFormTopics(config, card) : std::vector<std::string>{};
  for (const std::string& topic : others) out.push_back({topic, kHandOver});
  if (config.discoveryForm == DiscoveryForm::device) {
    out.push_back(card == 0 ? bridgeDeviceDiscovery(config)
                            : cardDeviceDiscovery(config, card, firmware));
  } else if (card == 0) {
    out.push_back(bridgeDiscovery(config));
  } else {
    const std::bitset<9> covered = coverRelays(config, card);
    for (int relay = 1; relay <= 8; ++relay)
      if (!covered.test(relay)) out.push_back(relayDiscovery(config, card, relay, firmware));
    if (const CardRules* rules = rulesOf(config, card))
      for (const CoverRules& cover : rules->covers)
        out.push_back(coverDiscovery(config, card, cover, firmware));
  }
  // Cleared rather than handed over: the switch is gone, and what the user gave it has no
  // entity to move to.
  if (card != 0) {
    const std::bitset<9> covered = coverRelays(config, card);
    for (int relay = 1; relay <= 8; ++relay)
      if (covered.test(relay))
        out.push_back({configTopic(config, "switch", relayUniqueId(config, card, relay)), ""});
  }
  for (const std::string& topic : others) out.push_back({topic, ""});
  return out;
}

std::vector<Retained> cardRemoval(const BridgeConfig& config, int card) {
  std::vector<Retained> out;
  for (int relay = 1; relay <= 8; ++relay)
    out.push_back({configTopic(config, "switch", relayUniqueId(config, card, relay)), ""});
  if (const CardRules* rules = rulesOf(config, card))
    for (const CoverRules& cover : rules->covers)
      out.push_back({configTopic(config, "cover", coverUniqueId(config, card, cover.name)), ""});
  out.push_back({deviceTopic(config, cardDeviceId(config, card)), ""});
  return out;
}

bool HandOvers::first(int card) {
  if (card < 0 || static_cast<std::size_t>(card) >= done_.size() || done_.test(card)) return false;
  done_.set(card);
  ++version_;
  return true;
}

void HandOvers::forget(int card) {
  if (card < 0 || static_cast<std::size_t>(card) >= done_.size() || !done_.test(card)) return;
  done_.reset(card);
  ++version_;
}

}  // namespace schaltix::bridge
