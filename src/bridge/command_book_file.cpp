#include "bridge/command_book_file.h"

#include <nlohmann/json.hpp>

namespace schaltix::bridge {

namespace {

using nlohmann::json;

constexpr const char* kFormat = "schaltix-mqtt ids 1";

}  // namespace

std::string encodeIds(const std::vector<RememberedId>& ids, std::string_view bridgeId, Now now) {
  json list = json::array();
  for (const RememberedId& r : ids)
    list.push_back({{"id", r.id},
                    {"at", now.wallMs - (now.clockMs - r.atMs)},
                    {"asked", r.asked},
                    {"ok", r.ok},
                    {"reply", r.reply}});
  const json file{{"format", kFormat}, {"bridge", bridgeId}, {"ids", list}};
  return file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

IdsRead decodeIds(std::string_view text, std::string_view bridgeId, Now now) {
  IdsRead read;
  const json file = json::parse(text.begin(), text.end(), nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    read.error = "it is not JSON";
    return read;
  }
  const auto format = file.find("format");
  if (format == file.end() || *format != kFormat) {
    read.error = "it is not a file of schaltix-mqtt's ids";
    return read;
  }
  const auto bridge = file.find("bridge");
  if (bridge == file.end() || !bridge->is_string() || *bridge != bridgeId) {
    read.error = "it is another bridge's";
    return read;
  }
  const auto ids = file.find("ids");
  if (ids == file.end() || !ids->is_array()) {
    read.error = "it holds no list of ids";
    return read;
  }
  for (const json& entry : *ids) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id"), at = entry.find("at"), asked = entry.find("asked"),
               ok = entry.find("ok"), reply = entry.find("reply");
    if (id == entry.end() || !id->is_string() || at == entry.end() || !at->is_number_integer() ||
        asked == entry.end() || !asked->is_string() || ok == entry.end() || !ok->is_boolean() ||
        reply == entry.end() || !reply->is_string()) {
      read.ids.clear();
      read.error = "an entry is damaged";
      return read;
    }
    const std::int64_t wall = at->get<std::int64_t>();
    // A wall clock set back since would put the id in the future: it is not trusted.
    if (wall > now.wallMs) continue;
    read.ids.push_back(RememberedId{id->get<std::string>(), now.clockMs - (now.wallMs - wall),
                                    asked->get<std::string>(), ok->get<bool>(),
                                    reply->get<std::string>()});
  }
  return read;
}

}  // namespace schaltix::bridge
