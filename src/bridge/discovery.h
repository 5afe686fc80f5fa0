// Home Assistant's MQTT discovery: one switch per relay and one cover per cover pair (whose two
// relays are no switches then), grouped into a device per card, and a connectivity sensor that
// makes the bridge a device of its own for the cards to hang from.
// A relay's unique id is numeric and a cover's is its config key; neither follows the names
// shown, so renaming keeps the entities. In the device form each device is one config holding
// its entities; in the entity form each entity is a config of its own, repeating its device.
// The unique ids are the same in both.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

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

// schaltix_<id>_c<N>_cover_<name>: the name is the cover's topic level and the key of its table
// in the config, so the relays it drives may change and Home Assistant keeps the entity.
std::string coverUniqueId(const BridgeConfig& config, int card, const std::string& cover);

// An entity id's object part as Home Assistant takes it: lower case a-z, 0-9 and '_', every
// other byte '_', runs of '_' as one, none at either end.
std::string entityObjectId(const std::string& text);

// The names discovery gives a card and a relay: the config's, else made from the bridge's id.
std::string cardName(const BridgeConfig& config, int card);
std::string relayName(const BridgeConfig& config, int card, int relay);

// The entity form.
Retained relayDiscovery(const BridgeConfig& config, int card, int relay, std::uint8_t firmware);
Retained bridgeDiscovery(const BridgeConfig& config);
Retained coverDiscovery(const BridgeConfig& config, int card, const CoverRules& cover,
                        std::uint8_t firmware);

// The device form: <prefix>/device/<the device's unique id>/config.
Retained cardDeviceDiscovery(const BridgeConfig& config, int card, std::uint8_t firmware);
Retained bridgeDeviceDiscovery(const BridgeConfig& config);

// What goes out for a card (card 1-255) or for the bridge itself (card 0): its configs in the
// configured form. With `handOver`, Home Assistant's hand-over from the other form around them:
// first a note on each config topic of the other form that its entities move (they keep their
// settings and names), then the configs, then those topics cleared. After the configs, always,
// an empty payload on the switch config of each cover's relay, which an earlier run without the
// cover may have published.
std::vector<Retained> discoveryOf(const BridgeConfig& config, int card, std::uint8_t firmware,
                                  bool handOver);

// Every config topic of a card in either form with an empty payload: Home Assistant drops its
// entities, and the broker holds nothing of them.
std::vector<Retained> cardRemoval(const BridgeConfig& config, int card);

// A run hands each card (and the bridge) over once, the first time their configs go out, unless
// the state directory says an earlier run handed it over to this same form (discovery_file.h).
// Where there was nothing, that costs a few short messages and leaves nothing behind.
class HandOvers {
 public:
  // True the first time it is asked for `card` (0: the bridge) since the start or forget().
  bool first(int card);
  void forget(int card);
  // Those done, to keep across a restart; version() changes with each one done or forgotten.
  const std::bitset<256>& done() const { return done_; }
  std::uint64_t version() const { return version_; }
  // Those an earlier run handed over to this form.
  void restore(const std::bitset<256>& done) { done_ |= done; }

 private:
  std::bitset<256> done_;
  std::uint64_t version_ = 0;
};

}  // namespace schaltix::bridge
