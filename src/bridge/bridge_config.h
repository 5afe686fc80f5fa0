// What the bridge is told about itself: its topics, its poll, and the names people gave.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bridge/relay_rules.h"

namespace schaltix::bridge {

struct CardNames {
  std::string name;                   // empty: a name made from the bridge's id
  std::map<int, std::string> relays;  // relay 1-8 -> its name
};

// How Home Assistant is told about the entities: one config per card and one for the bridge
// (Home Assistant 2024.11 and later), or one config per entity, as older ones read it.
enum class DiscoveryForm { device, entity };

struct BridgeConfig {
  std::string baseTopic = "schaltix";
  std::string id;
  bool discovery = true;
  DiscoveryForm discoveryForm = DiscoveryForm::device;
  std::string discoveryPrefix = "homeassistant";
  std::uint32_t pollMs = 5000;     // 0: never
  std::string version;             // the program's, for bridge/info and discovery
  std::string port;                // the port as the user named it
  std::map<int, CardNames> names;  // card 1-255 -> its names
  std::map<int, CardRules> rules;  // card 1-255 -> the rules its relays carry
};

}  // namespace schaltix::bridge
