#include "bridge/cover_positions_file.h"

#include <nlohmann/json.hpp>

namespace schaltix::bridge {

namespace {

using nlohmann::json;

constexpr const char* kFormat = "schaltix-mqtt covers 1";

}  // namespace

std::string encodeCoverPositions(const std::vector<CoverPosition>& positions,
                                 std::string_view bridgeId) {
  json list = json::array();
  for (const CoverPosition& p : positions) {
    json entry{{"card", p.card}, {"name", p.name}};
    if (p.position) {
      entry["position"] = *p.position;
    } else {
      entry["position"] = nullptr;
    }
    list.push_back(std::move(entry));
  }
  const json file{{"format", kFormat}, {"bridge", bridgeId}, {"covers", list}};
  return file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

CoverPositionsRead decodeCoverPositions(std::string_view text, std::string_view bridgeId) {
  CoverPositionsRead read;
  const json file = json::parse(text.begin(), text.end(), nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    read.error = "it is not JSON";
    return read;
  }
  const auto format = file.find("format");
  if (format == file.end() || *format != kFormat) {
    read.error = "it is not a file of schaltix-mqtt's covers";
    return read;
  }
  const auto bridge = file.find("bridge");
  if (bridge == file.end() || !bridge->is_string() || *bridge != bridgeId) {
    read.error = "it is another bridge's";
    return read;
  }
  const auto covers = file.find("covers");
  if (covers == file.end() || !covers->is_array()) {
    read.error = "it holds no list of covers";
    return read;
  }
  for (const json& entry : *covers) {
    if (!entry.is_object()) continue;
    const auto card = entry.find("card");
    const auto name = entry.find("name");
    const auto position = entry.find("position");
    if (card == entry.end() || !card->is_number_unsigned() || name == entry.end() ||
        !name->is_string() || position == entry.end() || !position->is_number())
      continue;
    const double at = position->get<double>();
    const auto number = card->get<std::uint64_t>();
    if (number < 1 || number > 255 || !(at >= 0 && at <= 100)) continue;
    read.positions.push_back({static_cast<int>(number), name->get<std::string>(), at});
  }
  return read;
}

}  // namespace schaltix::bridge
