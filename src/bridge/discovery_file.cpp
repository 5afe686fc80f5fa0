#include "bridge/discovery_file.h"

#include <nlohmann/json.hpp>

namespace schaltix::bridge {

namespace {

using nlohmann::json;

const char* formName(DiscoveryForm form) {
  return form == DiscoveryForm::device ? "device" : "entity";
}

}  // namespace

std::string encodeHandOvers(const BridgeConfig& config, const std::bitset<256>& done) {
  json cards = json::array();
  for (std::size_t card = 0; card < done.size(); ++card)
    if (done.test(card)) cards.push_back(card);
  const json file{{"bridge", config.id},
                  {"prefix", config.discoveryPrefix},
                  {"form", formName(config.discoveryForm)},
                  {"handed_over", std::move(cards)}};
  return file.dump() + "\n";
}

HandOversRead decodeHandOvers(std::string_view text, const BridgeConfig& config) {
  HandOversRead read;
  const json file = json::parse(text.begin(), text.end(), nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    read.error = "it is not JSON";
    return read;
  }
  const auto textOf = [&file](const char* key) -> const std::string* {
    const auto it = file.find(key);
    return it != file.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* bridge = textOf("bridge");
  const std::string* prefix = textOf("prefix");
  const std::string* form = textOf("form");
  const auto cards = file.find("handed_over");
  if (bridge == nullptr || prefix == nullptr || form == nullptr || cards == file.end() ||
      !cards->is_array() || (*form != "device" && *form != "entity")) {
    read.error = "it is not a record of hand-overs";
    return read;
  }
  std::bitset<256> done;
  for (const json& card : *cards) {
    if (!card.is_number_unsigned() || card.get<std::uint64_t>() >= done.size()) {
      read.error = "it names a card that is none";
      return read;
    }
    done.set(card.get<std::size_t>());
  }
  if (*bridge == config.id && *prefix == config.discoveryPrefix &&
      *form == formName(config.discoveryForm))
    read.done = done;
  return read;
}

}  // namespace schaltix::bridge
