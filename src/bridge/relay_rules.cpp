#include "bridge/relay_rules.h"

#include <algorithm>

namespace schaltix::bridge {

namespace {

bool relayNumber(int relay) { return relay >= 1 && relay <= 8; }

std::uint8_t bit(int relay) { return static_cast<std::uint8_t>(1u << (relay - 1)); }

bool nameText(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string relayText(int relay) { return "relay " + std::to_string(relay); }

}  // namespace

bool noRules(const CardRules& rules) {
  return rules.interlock.empty() && rules.maxOnMs.empty() &&
         rules.afterPowerCut == AfterPowerCut::off && rules.covers.empty();
}

bool coverDeviceClass(const std::string& text) {
  for (const char* known : {"awning", "blind", "curtain", "damper", "door", "garage", "gate",
                            "shade", "shutter", "window"})
    if (text == known) return true;
  return false;
}

std::string checkRules(const CardRules& rules, const std::string& where) {
  // Where each relay is held already: by a group or a cover, to name in the error.
  std::map<int, std::string> heldBy;
  const std::string interlock = "'" + where + ".interlock'";
  for (std::size_t g = 0; g < rules.interlock.size(); ++g) {
    const std::vector<int>& group = rules.interlock[g];
    if (group.size() < 2) return interlock + ": a group holds two relays or more, such as [1, 2]";
    std::uint8_t seen = 0;
    for (const int relay : group) {
      if (!relayNumber(relay))
        return interlock + ": " + std::to_string(relay) + " is no relay; relays are 1 to 8";
      if (seen & bit(relay)) return interlock + ": " + relayText(relay) + " is twice in a group";
      seen |= bit(relay);
      if (heldBy.count(relay) != 0)
        return interlock + ": " + relayText(relay) + " is in two groups";
      heldBy[relay] = "an interlock group";
    }
  }
  if (rules.interlockPauseMs < 0 || rules.interlockPauseMs > kMaxInterlockPauseMs)
    return "'" + where + ".interlock_pause' is a number of seconds from 0 to 60";
  for (const auto& [relay, limitMs] : rules.maxOnMs) {
    if (!relayNumber(relay))
      return "'" + where + ".max_on." + std::to_string(relay) + "': relays are 1 to 8";
    if (limitMs <= 0 || limitMs > kMaxOnLimitMs)
      return "'" + where + ".max_on." + std::to_string(relay) +
             "' is a number of seconds above 0, at most 604800 (a week)";
  }
  for (const CoverRules& cover : rules.covers) {
    const std::string key = "'" + where + ".cover." + cover.name;
    if (!nameText(cover.name))
      return key + "': a cover's name is letters, digits, '_' and '-', at most 64";
    for (const auto& [field, relay] : {std::pair<const char*, int>{"open", cover.open},
                                       std::pair<const char*, int>{"close", cover.close}}) {
      if (!relayNumber(relay)) return key + "." + field + "' is a relay from 1 to 8";
      const auto held = heldBy.find(relay);
      if (held != heldBy.end())
        return key + "." + field + "': " + relayText(relay) + " is in " + held->second + " already";
    }
    if (cover.open == cover.close)
      return key + "': open and close are two relays, not " + relayText(cover.open) + " twice";
    heldBy[cover.open] = "cover " + cover.name;
    heldBy[cover.close] = "cover " + cover.name;
    if (cover.travelMs <= 0 || cover.travelMs > kMaxTravelMs)
      return key + ".travel' is a number of seconds above 0, at most 600";
    if (!cover.deviceClass.empty() && !coverDeviceClass(cover.deviceClass))
      return key +
             ".device_class' is one of awning, blind, curtain, damper, door, garage, gate, "
             "shade, shutter, window";
  }
  for (std::size_t i = 0; i < rules.covers.size(); ++i)
    for (std::size_t j = i + 1; j < rules.covers.size(); ++j)
      if (rules.covers[i].name == rules.covers[j].name)
        return "'" + where + ".cover." + rules.covers[i].name + "' is given twice";
  return "";
}

std::vector<std::uint8_t> interlockGroups(const CardRules& rules) {
  std::vector<std::uint8_t> groups;
  for (const std::vector<int>& group : rules.interlock) {
    std::uint8_t mask = 0;
    for (const int relay : group)
      if (relayNumber(relay)) mask |= bit(relay);
    groups.push_back(mask);
  }
  for (const CoverRules& cover : rules.covers)
    if (relayNumber(cover.open) && relayNumber(cover.close))
      groups.push_back(static_cast<std::uint8_t>(bit(cover.open) | bit(cover.close)));
  return groups;
}

std::uint8_t restoreAfterPowerCut(const CardRules& rules, std::uint8_t confirmedBefore,
                                  std::uint8_t pulsing) {
  if (rules.afterPowerCut != AfterPowerCut::restore) return 0;
  std::uint8_t never = pulsing;
  for (const std::uint8_t group : interlockGroups(rules)) never |= group;
  return static_cast<std::uint8_t>(confirmedBefore & ~never);
}

}  // namespace schaltix::bridge
