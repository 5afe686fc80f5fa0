#include "bridge/commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace schaltix::bridge {

namespace {

using nlohmann::json;

std::vector<std::string_view> levelsOf(std::string_view topic) {
  std::vector<std::string_view> levels;
  while (true) {
    const std::size_t slash = topic.find('/');
    levels.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) break;
    topic.remove_prefix(slash + 1);
  }
  return levels;
}

// "card12" -> 12: digits without a leading zero, within [1, most]; 0 when it is not that.
int numbered(std::string_view level, std::string_view word, int most) {
  if (level.substr(0, word.size()) != word) return 0;
  const std::string_view digits = level.substr(word.size());
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number >= 1 && number <= most ? number : 0;
}

ParsedCommand failure(TopicKind topic, std::string error) {
  ParsedCommand parsed;
  parsed.topic = topic;
  parsed.error = std::move(error);
  return parsed;
}

// The payload as a JSON object, or why it is not one. An empty payload is an empty object
// where `emptyAllowed`.
struct ObjectRead {
  json object;
  std::string error;
};

ObjectRead readObject(std::string_view payload, bool emptyAllowed) {
  ObjectRead read;
  if (payload.empty()) {
    if (emptyAllowed) {
      read.object = json::object();
    } else {
      read.error = "the payload is empty";
    }
    return read;
  }
  // The parser takes a zero byte for the end of its input and would read only what stands
  // before it: a payload with one anywhere is binary, and refused whole.
  if (payload.find('\0') != std::string_view::npos) {
    read.error = "the payload is not JSON (it holds a zero byte)";
    return read;
  }
  // A key given twice would be taken as its last value: the parser's callback sees each
  // object's keys as they come.
  std::vector<std::vector<std::string>> keys;
  std::string duplicate;
  const json::parser_callback_t seeKeys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      std::vector<std::string>& seen = keys.back();
      if (duplicate.empty() && std::find(seen.begin(), seen.end(), key) != seen.end())
        duplicate = key;
      seen.push_back(key);
    }
    return true;
  };
  // Invalid UTF-8 and control bytes outside strings fail here as any other bad JSON does.
  read.object = json::parse(payload.begin(), payload.end(), seeKeys, false);
  if (read.object.is_discarded()) {
    read.error = "the payload is not JSON";
  } else if (!duplicate.empty()) {
    read.error = "the key \"" + duplicate + "\" is given twice";
  } else if (!read.object.is_object()) {
    read.error = "the payload is not a JSON object";
  }
  return read;
}

// Takes "id" out of `object` into `id`; an error in words when it is there but not an id.
std::string takeId(json& object, std::string& id) {
  const auto it = object.find("id");
  if (it == object.end()) return "";
  if (!it->is_string()) return "\"id\" is not a string";
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxIdLength)
    return "\"id\" is 1 to " + std::to_string(kMaxIdLength) + " bytes";
  id = text;
  object.erase(it);
  return "";
}

std::string unexpectedKey(const json& object) {
  return "unexpected key \"" + object.begin().key() + "\"";
}

// An array of relay numbers 1-8 as their bits.
std::string relayBits(const json& list, std::string_view key, std::uint8_t& bits) {
  const std::string name = "\"" + std::string(key) + "\"";
  if (!list.is_array() || list.empty()) return name + " is not a list of relays 1 to 8";
  bits = 0;
  for (const json& item : list) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() < 1 ||
        item.get<std::uint64_t>() > 8)
      return name + " holds something that is not a relay 1 to 8";
    bits = static_cast<std::uint8_t>(bits | (1u << (item.get<unsigned>() - 1)));
  }
  return "";
}

ParsedCommand relaySet(std::uint8_t card, int relay, std::string_view payload) {
  ParsedCommand parsed;
  parsed.topic = TopicKind::command;
  Command& c = parsed.command;
  c.card = card;
  c.relays = static_cast<std::uint8_t>(1u << (relay - 1));
  if (payload == "ON" || payload == "OFF" || payload == "TOGGLE") {
    c.kind = payload == "ON"    ? CommandKind::switchOn
             : payload == "OFF" ? CommandKind::switchOff
                                : CommandKind::toggle;
    return parsed;
  }
  ObjectRead read = readObject(payload, false);
  if (!read.error.empty())
    return failure(TopicKind::command, read.error + "; expected ON, OFF, TOGGLE or a JSON object");
  json& object = read.object;
  if (std::string error = takeId(object, c.id); !error.empty())
    return failure(TopicKind::command, error);
  const auto state = object.find("state");
  if (state == object.end()) return failure(TopicKind::command, "\"state\" is missing");
  const std::string text = state->is_string() ? state->get<std::string>() : std::string();
  if (text != "ON" && text != "OFF" && text != "TOGGLE")
    return failure(TopicKind::command, "\"state\" is not \"ON\", \"OFF\" or \"TOGGLE\"");
  object.erase(state);
  const auto seconds = object.find("for");
  if (seconds == object.end()) {
    c.kind = text == "ON"    ? CommandKind::switchOn
             : text == "OFF" ? CommandKind::switchOff
                             : CommandKind::toggle;
  } else {
    const double value = seconds->is_number() ? seconds->get<double>() : -1;
    if (!(value > 0 && value <= kMaxPulseSeconds))
      return failure(TopicKind::command, "\"for\" is not a number of seconds above 0, at most " +
                                             std::to_string(static_cast<int>(kMaxPulseSeconds)));
    c.kind = CommandKind::pulse;
    c.pulseState = text == "ON"    ? PulseState::on
                   : text == "OFF" ? PulseState::off
                                   : PulseState::toggle;
    c.pulseMs = static_cast<std::uint32_t>(std::max(1.0, std::round(value * 1000)));
    object.erase(seconds);
  }
  if (!object.empty()) return failure(TopicKind::command, unexpectedKey(object));
  return parsed;
}

ParsedCommand cardSet(std::uint8_t card, std::string_view payload) {
  ParsedCommand parsed;
  parsed.topic = TopicKind::command;
  Command& c = parsed.command;
  c.card = card;
  ObjectRead read = readObject(payload, false);
  if (!read.error.empty()) return failure(TopicKind::command, read.error);
  json& object = read.object;
  if (std::string error = takeId(object, c.id); !error.empty())
    return failure(TopicKind::command, error);
  if (object.size() != 1)
    return failure(TopicKind::command,
                   "expected exactly one of \"relays\", \"on\", \"off\", \"toggle\"");
  const std::string key = object.begin().key();
  const json& value = object.begin().value();
  if (key == "relays") {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255)
      return failure(TopicKind::command, "\"relays\" is not a whole number 0 to 255");
    c.kind = CommandKind::setRelays;
    c.relays = static_cast<std::uint8_t>(value.get<unsigned>());
    return parsed;
  }
  if (key != "on" && key != "off" && key != "toggle")
    return failure(TopicKind::command, unexpectedKey(object));
  if (std::string error = relayBits(value, key, c.relays); !error.empty())
    return failure(TopicKind::command, error);
  c.kind = key == "on"    ? CommandKind::switchOn
           : key == "off" ? CommandKind::switchOff
                          : CommandKind::toggle;
  return parsed;
}

// A command whose payload is empty or carries nothing but an id.
ParsedCommand bare(CommandKind kind, std::uint8_t card, std::string_view payload) {
  ParsedCommand parsed;
  parsed.topic = TopicKind::command;
  parsed.command.kind = kind;
  parsed.command.card = card;
  ObjectRead read = readObject(payload, true);
  if (!read.error.empty()) return failure(TopicKind::command, read.error);
  if (std::string error = takeId(read.object, parsed.command.id); !error.empty())
    return failure(TopicKind::command, error);
  if (!read.object.empty()) return failure(TopicKind::command, unexpectedKey(read.object));
  return parsed;
}

// {"card": N} with an optional id.
ParsedCommand removal(std::string_view payload) {
  ParsedCommand parsed;
  parsed.topic = TopicKind::command;
  parsed.command.kind = CommandKind::remove;
  ObjectRead read = readObject(payload, false);
  if (!read.error.empty()) return failure(TopicKind::command, read.error);
  if (std::string error = takeId(read.object, parsed.command.id); !error.empty())
    return failure(TopicKind::command, error);
  const auto card = read.object.find("card");
  if (card == read.object.end()) return failure(TopicKind::command, "\"card\" is missing");
  if (!card->is_number_unsigned() || card->get<std::uint64_t>() < 1 ||
      card->get<std::uint64_t>() > 255)
    return failure(TopicKind::command, "\"card\" is not a card 1 to 255");
  parsed.command.card = static_cast<std::uint8_t>(card->get<unsigned>());
  read.object.erase(card);
  if (!read.object.empty()) return failure(TopicKind::command, unexpectedKey(read.object));
  return parsed;
}

// A cover's name as the config allows it, so that a topic level of any other shape is not
// taken for one.
bool coverNameLevel(std::string_view level) {
  if (level.empty() || level.size() > 64) return false;
  return std::all_of(level.begin(), level.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}

// OPEN, CLOSE, STOP, or a position 0-100 in plain digits, as Home Assistant sends it.
ParsedCommand coverSet(std::uint8_t card, std::string_view name, std::string_view payload) {
  ParsedCommand parsed;
  parsed.topic = TopicKind::command;
  Command& c = parsed.command;
  c.kind = CommandKind::cover;
  c.card = card;
  c.cover = std::string(name);
  if (payload == "OPEN") {
    c.move.kind = CoverCommand::Kind::open;
  } else if (payload == "CLOSE") {
    c.move.kind = CoverCommand::Kind::close;
  } else if (payload == "STOP") {
    c.move.kind = CoverCommand::Kind::stop;
  } else {
    int position = -1;
    const bool digits =
        !payload.empty() && payload.size() <= 3 &&
        std::all_of(payload.begin(), payload.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (digits) std::from_chars(payload.data(), payload.data() + payload.size(), position);
    if (!digits || position > 100)
      return failure(TopicKind::command, "expected OPEN, CLOSE, STOP or a position 0 to 100");
    c.move = {CoverCommand::Kind::position, position};
  }
  return parsed;
}

}  // namespace

ParsedCommand parseCommand(std::string_view topic, std::string_view payload) {
  const std::vector<std::string_view> levels = levelsOf(topic);
  const std::size_t n = levels.size();
  const bool commandWord = levels.back() == "set" || levels.back() == "get";
  if (levels[0] == "bridge") {
    if (n == 2 && (levels[1] == "state" || levels[1] == "info" || levels[1] == "event"))
      return failure(TopicKind::output, "");
    if (n == 3 && levels[1] == "request" && (levels[2] == "rescan" || levels[2] == "poll")) {
      if (payload.size() > kMaxPayload)
        return failure(TopicKind::command, "the payload is too long");
      return bare(levels[2] == "rescan" ? CommandKind::rescan : CommandKind::poll, 0, payload);
    }
    if (n == 3 && levels[1] == "request" && levels[2] == "remove") {
      if (payload.size() > kMaxPayload)
        return failure(TopicKind::command, "the payload is too long");
      return removal(payload);
    }
    if (n == 2 && levels[1] == "stats") return failure(TopicKind::output, "");
    return failure(n >= 2 && levels[1] == "request" ? TopicKind::command : TopicKind::unknown,
                   "not a topic of this bridge");
  }
  const int card = numbered(levels[0], "card", 255);
  if (card == 0) {
    return failure(commandWord ? TopicKind::command : TopicKind::unknown,
                   levels[0].substr(0, 4) == "card" ? "no such card (1 to 255)"
                                                    : "not a topic of this bridge");
  }
  const auto cardNumber = static_cast<std::uint8_t>(card);
  if (n == 1 ||
      (n == 2 && (levels[1] == "availability" || levels[1] == "info" || levels[1] == "stats")))
    return failure(TopicKind::output, "");
  if (levels[1] == "cover" && n >= 3 && coverNameLevel(levels[2])) {
    if (n == 3) return failure(TopicKind::output, "");
    if (n == 4 && levels[3] == "set") {
      if (payload.size() > kMaxPayload)
        return failure(TopicKind::command, "the payload is too long");
      return coverSet(cardNumber, levels[2], payload);
    }
  }
  const bool relayLevel = levels[1].substr(0, 5) == "relay";
  const int relay = relayLevel ? numbered(levels[1], "relay", 8) : 0;
  if (n == 2 && relay != 0) return failure(TopicKind::output, "");
  if (!commandWord) return failure(TopicKind::unknown, "not a topic of this bridge");
  if (relayLevel && relay == 0) return failure(TopicKind::command, "no such relay (1 to 8)");
  if (payload.size() > kMaxPayload) return failure(TopicKind::command, "the payload is too long");
  if (n == 3 && relay != 0 && levels[2] == "set") return relaySet(cardNumber, relay, payload);
  if (n == 2 && levels[1] == "set") return cardSet(cardNumber, payload);
  if (n == 2 && levels[1] == "get") return bare(CommandKind::read, cardNumber, payload);
  return failure(TopicKind::command, "not a command topic of this bridge");
}

}  // namespace schaltix::bridge
