// Home Assistant's discovery in both forms: what the configs hold, how the entities move from
// one form to the other without losing the names people gave them, and what a bridge sends
// when.
#include "bridge/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "case_name.h"

namespace schaltix::bridge {
namespace {

using namespace schaltix::bridge::testing;
using nlohmann::json;

const char kHandOver[] = R"({"migrate_discovery":true})";

BridgeConfig named(DiscoveryForm form) {
  BridgeConfig c;
  c.id = "bench";
  c.version = "2013.08.18";
  c.discoveryForm = form;
  c.names[1].name = "Bench 1";
  c.names[1].relays[4] = "Lamp";
  return c;
}

bool objectIdText(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// The keys Home Assistant's device discovery requires: the device and the origin at the root,
// and in each component its platform and unique id; the component's key is part of the
// discovery id, so it takes what an object id takes.
void expectDeviceSchema(const json& config) {
  ASSERT_TRUE(config.is_object());
  ASSERT_TRUE(config.contains("device") && config["device"].contains("identifiers"));
  EXPECT_TRUE(config.contains("origin") && config["origin"].contains("name"));
  ASSERT_TRUE(config.contains("components") && config["components"].is_object());
  for (const auto& [key, component] : config["components"].items()) {
    EXPECT_TRUE(objectIdText(key)) << key;
    EXPECT_TRUE(component.contains("platform")) << key;
    // A component with its platform alone is Home Assistant's way to drop one.
    if (component.size() == 1) continue;
    EXPECT_EQ(component.value("unique_id", ""), key);
    // A component holds only its own keys: the device and the origin are shared.
    EXPECT_FALSE(component.contains("device") || component.contains("origin")) << key;
    EXPECT_FALSE(component.contains("object_id")) << key;
  }
}

TEST(DeviceDiscovery, ACardIsOneConfigWithItsEightSwitches) {
  const Retained r = cardDeviceDiscovery(named(DiscoveryForm::device), 1, 11);
  EXPECT_EQ(r.topic, "homeassistant/device/schaltix_bench_c1/config");
  const json config = json::parse(r.payload);
  expectDeviceSchema(config);
  EXPECT_EQ(config["device"]["identifiers"], json::array({"schaltix_bench_c1"}));
  EXPECT_EQ(config["device"]["name"], "Bench 1");
  EXPECT_EQ(config["device"]["sw_version"], "11");
  EXPECT_EQ(config["device"]["via_device"], "schaltix_bench");
  EXPECT_EQ(config["origin"], json({{"name", "schaltix-mqtt"}, {"sw_version", "2013.08.18"}}));
  // Shown as available only while the bridge is online and the card answers.
  ASSERT_EQ(config["availability"].size(), 2u);
  EXPECT_EQ(config["availability"][0]["topic"], "schaltix/bench/bridge/state");
  EXPECT_EQ(config["availability"][1]["topic"], "schaltix/bench/card1/availability");
  EXPECT_EQ(config["availability_mode"], "all");
  EXPECT_EQ(config["qos"], 1);
  const json& components = config["components"];
  ASSERT_EQ(components.size(), 8u);
  for (int relay = 1; relay <= 8; ++relay) {
    const std::string id = "schaltix_bench_c1_r" + std::to_string(relay);
    ASSERT_TRUE(components.contains(id)) << id;
    const json& s = components[id];
    EXPECT_EQ(s["platform"], "switch");
    EXPECT_EQ(s["name"], relay == 4 ? "Lamp" : "Relay " + std::to_string(relay));
    EXPECT_EQ(s["default_entity_id"], "switch." + id);
    EXPECT_EQ(s["command_topic"], "schaltix/bench/card1/relay" + std::to_string(relay) + "/set");
    EXPECT_EQ(s["state_topic"], "schaltix/bench/card1/relay" + std::to_string(relay));
    // The state shown is the one the card confirmed, and commands are never retained.
    EXPECT_EQ(s["optimistic"], false);
    EXPECT_EQ(s["retain"], false);
  }
}

// A relay with a time limit shows it as an attribute in seconds, in either form; the others
// carry no attributes.
TEST(DeviceDiscovery, ATimeLimitIsTheRelaysAttribute) {
  for (const DiscoveryForm form : {DiscoveryForm::device, DiscoveryForm::entity}) {
    BridgeConfig c = named(form);
    c.rules[1].maxOnMs = {{5, 1800000}, {6, 2500}};
    std::map<int, json> relays;
    for (const Retained& r : discoveryOf(c, 1, 11, false)) {
      if (r.payload.empty() || r.payload.front() != '{') continue;
      const json config = json::parse(r.payload);
      if (config.contains("components")) {
        for (int relay = 1; relay <= 8; ++relay)
          relays[relay] = config["components"]["schaltix_bench_c1_r" + std::to_string(relay)];
      } else if (config.contains("unique_id")) {
        const std::string id = config["unique_id"];
        relays[id.back() - '0'] = config;
      }
    }
    ASSERT_EQ(relays.size(), 8u);
    for (const auto& [relay, entity] : relays) {
      SCOPED_TRACE(relay);
      if (relay < 5 || relay > 6) {
        EXPECT_FALSE(entity.contains("json_attributes_topic"));
        continue;
      }
      EXPECT_EQ(entity["json_attributes_topic"], "schaltix/bench/card1");
      EXPECT_EQ(entity["json_attributes_template"], relay == 5
                                                        ? R"({{ {"max_on": 1800} | tojson }})"
                                                        : R"({{ {"max_on": 2.500} | tojson }})");
    }
  }
}

TEST(DeviceDiscovery, TheBridgeIsADeviceOfItsOwnWithItsLine) {
  const Retained r = bridgeDeviceDiscovery(named(DiscoveryForm::device));
  EXPECT_EQ(r.topic, "homeassistant/device/schaltix_bench/config");
  const json config = json::parse(r.payload);
  expectDeviceSchema(config);
  EXPECT_EQ(config["device"]["identifiers"], json::array({"schaltix_bench"}));
  EXPECT_FALSE(config["device"].contains("via_device"));
  ASSERT_EQ(config["availability"].size(), 1u);
  ASSERT_EQ(config["components"].size(), 1u);
  const json& line = config["components"]["schaltix_bench_line"];
  EXPECT_EQ(line["platform"], "binary_sensor");
  EXPECT_EQ(line["device_class"], "connectivity");
  EXPECT_EQ(line["state_topic"], "schaltix/bench/bridge/info");
}

// Home Assistant keeps an entity's name, area and automations by its unique id: both forms
// name every entity alike, and hang it from the same device.
TEST(DeviceDiscovery, BothFormsNameTheSameEntitiesOfTheSameDevices) {
  const BridgeConfig config = named(DiscoveryForm::device);
  for (const int card : {1, 2, 255}) {
    const json device = json::parse(cardDeviceDiscovery(config, card, 11).payload);
    for (int relay = 1; relay <= 8; ++relay) {
      const json entity = json::parse(relayDiscovery(config, card, relay, 11).payload);
      const std::string id = entity["unique_id"];
      ASSERT_TRUE(device["components"].contains(id)) << id;
      const json& component = device["components"][id];
      for (const char* key :
           {"name", "unique_id", "default_entity_id", "command_topic", "state_topic"})
        EXPECT_EQ(component[key], entity[key]) << key;
      EXPECT_EQ(device["device"], entity["device"]);
      EXPECT_EQ(device["availability"], entity["availability"]);
    }
  }
  const json bridge = json::parse(bridgeDeviceDiscovery(config).payload);
  const json line = json::parse(bridgeDiscovery(config).payload);
  EXPECT_EQ(bridge["components"][line["unique_id"].get<std::string>()]["name"], line["name"]);
  EXPECT_EQ(bridge["device"], line["device"]);
}

// Home Assistant's hand-over: a note on each topic of the other form, the configs, then those
// topics cleared, in that order, so that no entity shows twice and none is dropped.
struct HandOverCase {
  const char* name;
  DiscoveryForm form;
  int card;
  std::vector<std::string> configs;
  std::vector<std::string> others;
};
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> switches(int card) {
  std::vector<std::string> topics;
  for (int relay = 1; relay <= 8; ++relay)
    topics.push_back("homeassistant/switch/schaltix_bench_c" + std::to_string(card) + "_r" +
                     std::to_string(relay) + "/config");
  return topics;
}

class HandOver : public ::testing::TestWithParam<HandOverCase> {};
TEST_P(HandOver, MovesTheEntitiesThenClearsTheOtherForm) {
  const HandOverCase& c = GetParam();
  const BridgeConfig config = named(c.form);
  const std::vector<Retained> plain = discoveryOf(config, c.card, 11, false);
  ASSERT_EQ(plain.size(), c.configs.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].topic, c.configs[i]);
    EXPECT_FALSE(plain[i].payload.empty());
  }
  const std::vector<Retained> moved = discoveryOf(config, c.card, 11, true);
  ASSERT_EQ(moved.size(), c.others.size() * 2 + c.configs.size());
  std::size_t i = 0;
  for (const std::string& topic : c.others) {
    EXPECT_EQ(moved[i].topic, topic);
    EXPECT_EQ(moved[i++].payload, kHandOver);
  }
  for (const Retained& r : plain) {
    EXPECT_EQ(moved[i].topic, r.topic);
    EXPECT_EQ(moved[i++].payload, r.payload);
  }
  for (const std::string& topic : c.others) {
    EXPECT_EQ(moved[i].topic, topic);
    EXPECT_EQ(moved[i++].payload, "");
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, HandOver,
    ::testing::Values(HandOverCase{"device_card",
                                   DiscoveryForm::device,
                                   3,
                                   {"homeassistant/device/schaltix_bench_c3/config"},
                                   switches(3)},
                      HandOverCase{"device_bridge",
                                   DiscoveryForm::device,
                                   0,
                                   {"homeassistant/device/schaltix_bench/config"},
                                   {"homeassistant/binary_sensor/schaltix_bench_line/config"}},
                      HandOverCase{"entity_card",
                                   DiscoveryForm::entity,
                                   3,
                                   switches(3),
                                   {"homeassistant/device/schaltix_bench_c3/config"}},
                      HandOverCase{"entity_bridge",
                                   DiscoveryForm::entity,
                                   0,
                                   {"homeassistant/binary_sensor/schaltix_bench_line/config"},
                                   {"homeassistant/device/schaltix_bench/config"}}),
    CaseName());

// --- covers ---------------------------------------------------------------------------

// What Home Assistant takes for a cover key the config leaves out.
const std::map<std::string, json>& coverDefaults() {
  static const std::map<std::string, json> defaults{
      {"payload_open", "OPEN"},     {"payload_close", "CLOSE"},   {"payload_stop", "STOP"},
      {"state_open", "open"},       {"state_opening", "opening"}, {"state_closed", "closed"},
      {"state_closing", "closing"}, {"state_stopped", "stopped"}, {"position_open", 100},
      {"position_closed", 0},       {"optimistic", false},        {"retain", false},
  };
  return defaults;
}

struct CoverCase {
  const char* name;
  DiscoveryForm form;
  std::vector<CoverRules> covers;
  std::vector<int> switches;  // the relays that stay switches
};
void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

CoverRules shutter() { return {"shutter", 1, 2, 25000, "shutter"}; }
CoverRules gate() { return {"gate", 6, 5, 12000, ""}; }

// What a card's discovery says, however the form packs it: the entities by unique id, the
// components dropped by their platform alone, and the config topics cleared.
struct Announced {
  std::map<std::string, json> entities;
  std::map<std::string, json> dropped;
  std::vector<std::string> cleared;
  std::vector<std::string> configTopics;
  json device;  // the device config itself, in the device form
};

Announced announced(const BridgeConfig& config) {
  Announced a;
  for (const Retained& r : discoveryOf(config, 1, 11, false)) {
    if (r.payload.empty()) {
      a.cleared.push_back(r.topic);
      continue;
    }
    a.configTopics.push_back(r.topic);
    const json payload = json::parse(r.payload);
    if (!payload.contains("components")) {
      a.entities[payload["unique_id"].get<std::string>()] = payload;
      continue;
    }
    a.device = payload;
    for (const auto& [key, component] : payload["components"].items()) {
      if (component.size() == 1) {
        a.dropped[key] = component;
      } else {
        a.entities[key] = component;
      }
    }
  }
  return a;
}

class Covers : public ::testing::TestWithParam<CoverCase> {};
TEST_P(Covers, APairIsOneCoverAndNoSwitches) {
  const CoverCase& c = GetParam();
  BridgeConfig config = named(c.form);
  config.rules[1].covers = c.covers;
  const bool device = c.form == DiscoveryForm::device;
  const Announced a = announced(config);
  if (device) {
    ASSERT_EQ(a.configTopics,
              std::vector<std::string>{"homeassistant/device/schaltix_bench_c1/config"});
    expectDeviceSchema(a.device);
  }
  ASSERT_EQ(a.entities.size(), c.switches.size() + c.covers.size());

  // The relays beside the covers are the switches they were, under the same unique ids.
  for (const int relay : c.switches) {
    const std::string id = "schaltix_bench_c1_r" + std::to_string(relay);
    ASSERT_EQ(a.entities.count(id), 1u) << id;
    const json& s = a.entities.at(id);
    EXPECT_EQ(s.value("platform", "switch"), "switch");
    EXPECT_EQ(s["name"], relay == 4 ? "Lamp" : "Relay " + std::to_string(relay));
    EXPECT_EQ(s["command_topic"], "schaltix/bench/card1/relay" + std::to_string(relay) + "/set");
    if (!device) {
      EXPECT_NE(std::find(a.configTopics.begin(), a.configTopics.end(),
                          "homeassistant/switch/" + id + "/config"),
                a.configTopics.end());
    }
  }

  for (const CoverRules& cover : c.covers) {
    SCOPED_TRACE(cover.name);
    const std::string id = "schaltix_bench_c1_cover_" + cover.name;
    const std::string topic = "schaltix/bench/card1/cover/" + cover.name;
    ASSERT_EQ(a.entities.count(id), 1u) << id;
    const json& e = a.entities.at(id);
    if (device) {
      EXPECT_EQ(e["platform"], "cover");
    } else {
      EXPECT_NE(std::find(a.configTopics.begin(), a.configTopics.end(),
                          "homeassistant/cover/" + id + "/config"),
                a.configTopics.end());
    }
    EXPECT_EQ(e["name"], cover.name);
    EXPECT_EQ(e["unique_id"], id);
    EXPECT_EQ(e["default_entity_id"], "cover." + id);
    EXPECT_EQ(e["command_topic"], topic + "/set");
    EXPECT_EQ(e["state_topic"], topic);
    EXPECT_EQ(e["position_topic"], topic);
    EXPECT_EQ(e["set_position_topic"], topic + "/set");
    EXPECT_EQ(e["value_template"], "{{ value_json.state }}");
    EXPECT_EQ(e["position_template"],
              "{{ value_json.position if value_json.position is number else '' }}");
    EXPECT_FALSE(e.contains("set_position_template"));
    EXPECT_FALSE(e.contains("tilt_command_topic") || e.contains("tilt_status_topic"));
    // Every key Home Assistant reads for the commands, the states and the positions says
    // what the bridge takes and publishes; the entity form spells each out for the older
    // Home Assistant, the device form leaves Home Assistant's defaults to it.
    for (const auto& [key, wanted] : coverDefaults()) {
      if (!device) {
        EXPECT_TRUE(e.contains(key)) << key;
      }
      EXPECT_EQ(e.value(key, wanted), wanted) << key;
    }
    EXPECT_EQ(e["optimistic"], false);
    if (cover.deviceClass.empty()) {
      EXPECT_FALSE(e.contains("device_class"));
    } else {
      EXPECT_EQ(e["device_class"], cover.deviceClass);
    }
    // Available just as the card's relays are; one device with them.
    const json relay = json::parse(relayDiscovery(config, 1, 3, 11).payload);
    if (device) {
      EXPECT_FALSE(e.contains("availability"));
      EXPECT_EQ(a.device["availability"], relay["availability"]);
    } else {
      EXPECT_EQ(e["availability"], relay["availability"]);
      EXPECT_EQ(e["availability_mode"], "all");
      EXPECT_EQ(e["qos"], 1);
      EXPECT_EQ(e["device"], relay["device"]);
      EXPECT_EQ(e["origin"], relay["origin"]);
    }

    // The cover's relays are no switches: no config for them, a leftover one cleared, and in
    // the device form dropped from the device by their platform alone.
    for (const int r : {cover.open, cover.close}) {
      const std::string relayId = "schaltix_bench_c1_r" + std::to_string(r);
      EXPECT_EQ(a.entities.count(relayId), 0u) << relayId;
      EXPECT_NE(std::find(a.cleared.begin(), a.cleared.end(),
                          "homeassistant/switch/" + relayId + "/config"),
                a.cleared.end())
          << relayId;
      if (device) {
        ASSERT_EQ(a.dropped.count(relayId), 1u) << relayId;
        EXPECT_EQ(a.dropped.at(relayId), json({{"platform", "switch"}}));
      }
    }
  }
  EXPECT_EQ(a.dropped.size(), device ? c.covers.size() * 2 : 0u);
  EXPECT_EQ(a.cleared.size(), c.covers.size() * 2);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Covers,
    ::testing::Values(
        CoverCase{"device_none", DiscoveryForm::device, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
        CoverCase{"device_one", DiscoveryForm::device, {shutter()}, {3, 4, 5, 6, 7, 8}},
        CoverCase{
            "device_two_and_relays", DiscoveryForm::device, {shutter(), gate()}, {3, 4, 7, 8}},
        CoverCase{"entity_none", DiscoveryForm::entity, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
        CoverCase{"entity_one", DiscoveryForm::entity, {shutter()}, {3, 4, 5, 6, 7, 8}},
        CoverCase{
            "entity_two_and_relays", DiscoveryForm::entity, {shutter(), gate()}, {3, 4, 7, 8}}),
    CaseName());

// A cover moves between the forms as the switches do, under the same unique id; its relays'
// switch configs are cleared, not handed over, as no entity takes them up.
TEST(CoverDiscovery, MovesBetweenTheFormsLikeTheSwitches) {
  for (const DiscoveryForm form : {DiscoveryForm::device, DiscoveryForm::entity}) {
    BridgeConfig config = named(form);
    config.rules[1].covers = {shutter()};
    std::map<std::string, std::vector<std::string>> payloads;
    for (const Retained& r : discoveryOf(config, 1, 11, true))
      payloads[r.topic].push_back(r.payload);
    const std::string coverTopic = "homeassistant/cover/schaltix_bench_c1_cover_shutter/config";
    const std::string deviceTopic = "homeassistant/device/schaltix_bench_c1/config";
    const std::string relayTopic = "homeassistant/switch/schaltix_bench_c1_r1/config";
    const std::string movedTopic = form == DiscoveryForm::device ? coverTopic : deviceTopic;
    EXPECT_EQ(payloads[movedTopic], (std::vector<std::string>{kHandOver, ""}));
    EXPECT_EQ(payloads[relayTopic], std::vector<std::string>{""});
    EXPECT_EQ(payloads["homeassistant/switch/schaltix_bench_c1_r3/config"].size(),
              form == DiscoveryForm::device ? 2u : 1u);
  }
  // Both forms name the cover alike.
  BridgeConfig config = named(DiscoveryForm::device);
  config.rules[1].covers = {shutter()};
  const json device = json::parse(cardDeviceDiscovery(config, 1, 11).payload);
  const json entity = json::parse(coverDiscovery(config, 1, shutter(), 11).payload);
  const json& component = device["components"]["schaltix_bench_c1_cover_shutter"];
  for (const char* key :
       {"name", "unique_id", "default_entity_id", "command_topic", "state_topic", "value_template",
        "position_topic", "position_template", "set_position_topic", "device_class"})
    EXPECT_EQ(component[key], entity[key]) << key;
}

TEST(CoverDiscovery, ARemovedCardTakesItsCoversAlong) {
  BridgeConfig config = named(DiscoveryForm::device);
  config.rules[2].covers = {shutter(), gate()};
  std::vector<std::string> topics;
  for (const Retained& r : cardRemoval(config, 2)) {
    EXPECT_EQ(r.payload, "") << r.topic;
    topics.push_back(r.topic);
  }
  for (const char* topic : {"homeassistant/cover/schaltix_bench_c2_cover_shutter/config",
                            "homeassistant/cover/schaltix_bench_c2_cover_gate/config",
                            "homeassistant/switch/schaltix_bench_c2_r1/config",
                            "homeassistant/device/schaltix_bench_c2/config"})
    EXPECT_NE(std::find(topics.begin(), topics.end(), topic), topics.end()) << topic;
}

// --- what a bridge sends, and when -------------------------------------------------------

// The discovery configs the broker holds after `seen`: the last payload of each topic under the
// prefix, cleared ones left out.
std::map<std::string, std::string> heldConfigs(const std::vector<Publication>& seen) {
  std::map<std::string, std::string> held;
  for (const Publication& p : seen) {
    if (p.topic.rfind("homeassistant/", 0) != 0 || !p.retain) continue;
    if (p.payload.empty()) {
      held.erase(p.topic);
    } else {
      held[p.topic] = p.payload;
    }
  }
  return held;
}

std::size_t handOvers(const std::vector<Publication>& seen) {
  std::size_t n = 0;
  for (const Publication& p : seen) n += p.payload == kHandOver ? 1 : 0;
  return n;
}

TEST_F(BridgeTest, ThreeCardsLeaveFourConfigsHandedOverOnceARun) {
  ring.cards.resize(3);
  start();
  const auto held = heldConfigs(seen);
  ASSERT_EQ(held.size(), 4u);
  for (const char* topic : {"homeassistant/device/schaltix_bench/config",
                            "homeassistant/device/schaltix_bench_c1/config",
                            "homeassistant/device/schaltix_bench_c2/config",
                            "homeassistant/device/schaltix_bench_c3/config"})
    EXPECT_EQ(held.count(topic), 1u) << topic;
  // Eight switches of each card and the bridge's line sensor were handed over.
  EXPECT_EQ(handOvers(seen), 3u * 8 + 1);
  // A broker that comes back, and Home Assistant coming back, get the configs alone.
  mark();
  bridge.brokerLost();
  bridge.brokerConnected("5");
  bridge.receive(Message{"homeassistant/status", "online", false, "", ""});
  settle();
  EXPECT_EQ(handOvers(seen), 0u);
  EXPECT_EQ(on("homeassistant/device/schaltix_bench_c3/config").size(), 2u);
  for (const Publication& p : seen)
    EXPECT_EQ(p.topic.find("homeassistant/switch/"), std::string::npos) << p.topic;
}

TEST_F(EntityFormBridgeTest, ThreeCardsLeaveTwentyFiveConfigs) {
  ring.cards.resize(3);
  start();
  const auto held = heldConfigs(seen);
  EXPECT_EQ(held.size(), 25u);
  EXPECT_EQ(held.count("homeassistant/switch/schaltix_bench_c3_r8/config"), 1u);
  EXPECT_EQ(held.count("homeassistant/device/schaltix_bench_c3/config"), 0u);
  EXPECT_EQ(handOvers(seen), 3u + 1);
}

// A cover keeps a card at one config in the device form; in the entity form its pair's two
// switch configs become one cover config.
class CoverBridgeTest : public BridgeTest {
 protected:
  explicit CoverBridgeTest(DiscoveryForm form = DiscoveryForm::device)
      : BridgeTest(withShutter(form)) {}
  static BridgeConfig withShutter(DiscoveryForm form) {
    BridgeConfig c = config();
    c.discoveryForm = form;
    c.rules[1].covers = {shutter()};
    return c;
  }
};
class EntityFormCoverBridgeTest : public CoverBridgeTest {
 protected:
  EntityFormCoverBridgeTest() : CoverBridgeTest(DiscoveryForm::entity) {}
};

TEST_F(CoverBridgeTest, ThreeCardsWithACoverLeaveFourConfigs) {
  ring.cards.resize(3);
  start();
  const auto held = heldConfigs(seen);
  ASSERT_EQ(held.size(), 4u);
  const json card1 = json::parse(held.at("homeassistant/device/schaltix_bench_c1/config"));
  EXPECT_EQ(card1["components"]["schaltix_bench_c1_cover_shutter"]["platform"], "cover");
  EXPECT_EQ(card1["components"]["schaltix_bench_c1_r1"], json({{"platform", "switch"}}));
  const json card2 = json::parse(held.at("homeassistant/device/schaltix_bench_c2/config"));
  EXPECT_EQ(card2["components"]["schaltix_bench_c2_r1"]["platform"], "switch");
  EXPECT_TRUE(card2["components"]["schaltix_bench_c2_r1"].contains("command_topic"));
}

TEST_F(EntityFormCoverBridgeTest, ThreeCardsWithACoverLeaveTwentyFourConfigs) {
  ring.cards.resize(3);
  start();
  const auto held = heldConfigs(seen);
  EXPECT_EQ(held.size(), 24u);
  EXPECT_EQ(held.count("homeassistant/cover/schaltix_bench_c1_cover_shutter/config"), 1u);
  EXPECT_EQ(held.count("homeassistant/switch/schaltix_bench_c1_r1/config"), 0u);
  EXPECT_EQ(held.count("homeassistant/switch/schaltix_bench_c1_r2/config"), 0u);
  EXPECT_EQ(held.count("homeassistant/switch/schaltix_bench_c2_r1/config"), 1u);
}

// A card found while the broker is away is announced, and handed over, once it is back.
TEST_F(BridgeTest, AHandOverWaitsForTheBroker) {
  bridge.portOpened();
  settle();
  EXPECT_TRUE(seen.empty());
  bridge.brokerConnected("5");
  settle();
  EXPECT_EQ(handOvers(on("homeassistant/switch/schaltix_bench_c2_r8/config")), 1u);
  EXPECT_EQ(last("homeassistant/switch/schaltix_bench_c2_r8/config"), "");
  EXPECT_EQ(heldConfigs(seen).size(), 3u);
}

// A card removed and found again is a new device: it is handed over as at the start, and its
// configs come back.
TEST_F(BridgeTest, ACardRemovedAndFoundAgainIsAnnouncedAgain) {
  ring.cards.resize(3);
  start();
  ring.cards.pop_back();
  send("bridge/request/rescan", "");
  send("bridge/request/remove", R"({"card": 3})");
  EXPECT_EQ(heldConfigs(seen).count("homeassistant/device/schaltix_bench_c3/config"), 0u);
  mark();
  ring.cards.push_back({});
  // Rescans a second apart at most: this one waits out the first one's gap.
  send("bridge/request/rescan", "");
  wait(kRingRequestGapMs);
  EXPECT_EQ(handOvers(seen), 8u);
  EXPECT_EQ(heldConfigs(seen).count("homeassistant/device/schaltix_bench_c3/config"), 1u);
}

}  // namespace
}  // namespace schaltix::bridge
