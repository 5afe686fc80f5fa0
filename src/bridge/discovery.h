// Home Assistant's MQTT discovery: one switch per relay, grouped into a device per card, and a
// connectivity sensor that makes the bridge a device of its own for the cards to hang from.
// Unique ids are numeric and never follow the names, so renaming keeps the entities.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge_config.h"

namespace schaltix::bridge {

struct Retained {
  std::string topic;
  std::string payload;
};

// "<base>/<id>/<levels>"
std::string bridgeTopic(const BridgeConfig& config, const std::string& levels);

// schaltix_<id>_c<N>_r<M>
std::string relayUniqueId(const BridgeConfig& config, int card, int relay);

// An entity id's object part as Home Assistant takes it: lower case a-z, 0-9 and '_', every
// other byte '_', runs of '_' as one, none at either end.
std::string entityObjectId(const std::string& text);

// The names discovery gives a card and a relay: the config's, else made from the bridge's id.
std::string cardName(const BridgeConfig& config, int card);
std::string relayName(const BridgeConfig& config, int card, int relay);

Retained relayDiscovery(const BridgeConfig& config, int card, int relay, std::uint8_t firmware);
// The config topic of a relay with an empty payload: Home Assistant drops the entity.
Retained relayRemoval(const BridgeConfig& config, int card, int relay);
Retained bridgeDiscovery(const BridgeConfig& config);

}  // namespace schaltix::bridge
