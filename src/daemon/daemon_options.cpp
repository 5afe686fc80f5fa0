#include "daemon/daemon_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <mosquitto.h>
#include <toml++/toml.h>

#include "text/number_text.h"

namespace schaltix::daemon {

const char kUsage[] =
    "usage: schaltix-mqtt [OPTIONS] [PORT]\n"
    "Bridges the relay cards on the serial port PORT to an MQTT broker: publishes every\n"
    "relay's confirmed state, takes commands, and announces the relays to Home Assistant.\n"
    "\n"
    "  --broker URL            mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)\n"
    "                          (default mqtt://localhost)\n"
    "  --id ID                 this bridge's name in topics: letters, digits, _ and -, at\n"
    "                          most 64 (default: host name and port name)\n"
    "  --base-topic T          first level of every topic (default schaltix)\n"
    "  --username U            broker login\n"
    "  --password-file F       the password is the file's first line\n"
    "  --ca-file F             CA that signed the broker's certificate (default: the system's)\n"
    "  --cert F, --key F       client certificate and its key\n"
    "  --poll SECONDS          how often the cards are read, 0.1 to 86400, or 0 for never\n"
    "                          (default 5)\n"
    "  --timeout MS            how long a silent line is waited for, 1 to 60000 (default 250)\n"
    "  --discovery-prefix P    Home Assistant's discovery prefix (default homeassistant)\n"
    "  --discovery FORM        device: one config per card (Home Assistant 2024.11 and\n"
    "                          later), or entity: one per relay (default device)\n"
    "  --no-discovery          announce nothing to Home Assistant\n"
    "  --mqtt-version V        5, 3.1.1, or auto: 5, and 3.1.1 for a broker that does not\n"
    "                          speak 5 (default auto)\n"
    "  --state-dir DIR         where the ids of answered commands are kept across a restart\n"
    "                          (default: $STATE_DIRECTORY, else only in memory)\n"
    "  --config FILE           TOML file with any of the above and names for cards and relays\n"
    "  -v                      log every exchange with the cards on stderr\n"
    "  -h, --help              this help\n"
    "  -V, --version           the version\n"
    "\n"
    "Topics are under BASE/ID/: bridge/state, bridge/info, bridge/event, cardN,\n"
    "cardN/availability, cardN/relayM (states, retained) and cardN/relayM/set, cardN/set,\n"
    "cardN/get, bridge/request/rescan, bridge/request/poll (commands).\n"
    "Stops on SIGTERM or SIGINT, ending every running pulse first.\n";

namespace {

constexpr std::uint32_t kMaxTimeoutMs = 60000;
constexpr double kMaxPollSeconds = 86400;
// Faster than this the line does nothing but poll; a value that small is a slip (0.0004 for 4).
constexpr std::uint32_t kMinPollMs = 100;
// MQTT carries topics of at most 65535 bytes; the bridge adds its own levels after the base
// topic and the id (card255/relay8/set, bridge/request/rescan) or after the discovery prefix
// (binary_sensor/<unique id>/config, the unique id being the id and a few levels more).
constexpr std::size_t kMaxTopicBytes = 65535;
constexpr std::size_t kAddedLevelsBytes = 256;
constexpr std::size_t kMaxIdLength = 64;

bool idCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::optional<std::uint32_t> timeoutMs(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxTimeoutMs)
    return std::nullopt;
  return value;
}

// Seconds, as a count of milliseconds: 0 (never), or from the minimum to a day.
std::optional<std::uint32_t> pollMs(double seconds) {
  if (!(seconds >= 0 && seconds <= kMaxPollSeconds)) return std::nullopt;
  const auto ms = static_cast<std::uint32_t>(std::llround(seconds * 1000));
  if (seconds > 0 && ms < kMinPollMs) return std::nullopt;
  return ms;
}

// Seconds with decimals.
std::optional<std::uint32_t> pollMs(std::string_view text) {
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return std::nullopt;
  const DecimalScan scan = scanDecimal(text);
  if (scan.used != text.size()) return std::nullopt;
  return pollMs(scan.value);
}

// A card's or a relay's number as a key: decimal digits as the number is written, so that
// "01" and "1" are not two spellings of one card.
std::optional<std::uint32_t> numberKey(std::string_view text, std::uint32_t last) {
  const std::optional<std::uint32_t> n = timeoutMs(text);
  if (!n || *n > last || std::to_string(*n) != text) return std::nullopt;
  return n;
}

std::optional<MqttVersion> mqttVersion(std::string_view text) {
  if (text == "5") return MqttVersion::v5;
  if (text == "3.1.1") return MqttVersion::v311;
  if (text == "auto") return MqttVersion::automatic;
  return std::nullopt;
}

std::optional<bridge::DiscoveryForm> discoveryForm(std::string_view text) {
  if (text == "device") return bridge::DiscoveryForm::device;
  if (text == "entity") return bridge::DiscoveryForm::entity;
  return std::nullopt;
}

const char kPollRule[] = "is 0 (never) or a number of seconds from 0.1 to 86400";
const char kMqttVersionRule[] = "is 5, 3.1.1 or auto";
const char kTimeoutRule[] = "is a number of milliseconds from 1 to 60000";

// Seconds as a TOML number, integer or not, in ms; none for anything else.
std::optional<std::int64_t> secondsMs(const toml::node& node) {
  double seconds = 0;
  if (const auto* i = node.as_integer()) {
    seconds = static_cast<double>(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    seconds = f->get();
  } else {
    return std::nullopt;
  }
  // Out of every bound the rules check, but still a number they can name.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

// A relay number in a list: 1 to 8.
std::optional<int> relayOf(const toml::node& node) {
  const auto* i = node.as_integer();
  if (i == nullptr || i->get() < 1 || i->get() > 8) return std::nullopt;
  return static_cast<int>(i->get());
}

// The card keys beside name and relay; a key may be written with '-' for '_'.
std::string cardKey(std::string_view key) {
  std::string name(key);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// [card.N.cover.NAME]: open, close, travel, device_class.
std::string parseCover(const std::string& where, const toml::node& node,
                       bridge::CoverRules& cover) {
  const toml::table* table = node.as_table();
  if (table == nullptr)
    return "'" + where + "' is not a table such as [" + where + "] with open, close and travel";
  bool open = false, close = false, travel = false;
  for (const auto& [field, value] : *table) {
    const std::string name = cardKey(field.str());
    const std::string key = "'" + where + "." + name + "'";
    if (name == "open" || name == "close") {
      const std::optional<int> relay = relayOf(value);
      if (!relay) return key + " is a relay from 1 to 8";
      (name == "open" ? cover.open : cover.close) = *relay;
      (name == "open" ? open : close) = true;
    } else if (name == "travel") {
      const std::optional<std::int64_t> ms = secondsMs(value);
      if (!ms) return key + " is a number of seconds";
      cover.travelMs = *ms;
      travel = true;
    } else if (name == "device_class") {
      const auto* text = value.as_string();
      if (text == nullptr) return key + " is a text, such as \"shutter\"";
      cover.deviceClass = text->get();
    } else {
      return "'" + where + "." + std::string(field.str()) +
             "': unknown key (open, close, travel, device_class)";
    }
  }
  if (!open || !close || !travel) return "'" + where + "' needs open, close and travel";
  return "";
}

// The rules of [card.N] beside its names; `name` is the key with '_' for '-'.
std::string parseRule(const std::string& where, const std::string& name, const toml::node& value,
                      bridge::CardRules& rules) {
  const std::string key = "'" + where + "." + name + "'";
  if (name == "interlock") {
    const toml::array* groups = value.as_array();
    if (groups == nullptr) return key + " is a list of groups, such as [[1, 2], [3, 4]]";
    for (const toml::node& groupNode : *groups) {
      const toml::array* group = groupNode.as_array();
      if (group == nullptr) return key + " is a list of groups, such as [[1, 2], [3, 4]]";
      std::vector<int> relays;
      for (const toml::node& relay : *group) {
        const std::optional<int> n = relayOf(relay);
        if (!n) return key + ": relays are 1 to 8, such as [[1, 2], [3, 4]]";
        relays.push_back(*n);
      }
      rules.interlock.push_back(std::move(relays));
    }
  } else if (name == "interlock_pause") {
    const std::optional<std::int64_t> ms = secondsMs(value);
    if (!ms) return key + " is a number of seconds from 0 to 60";
    rules.interlockPauseMs = *ms;
  } else if (name == "max_on") {
    const toml::table* limits = value.as_table();
    if (limits == nullptr) return key + " is a table such as { 5 = 1800 }";
    for (const auto& [relay, limit] : *limits) {
      const std::optional<std::uint32_t> m = numberKey(relay.str(), 8);
      if (!m) return "'" + where + ".max_on." + std::string(relay.str()) + "': relays are 1 to 8";
      const std::optional<std::int64_t> ms = secondsMs(limit);
      if (!ms) return "'" + where + ".max_on." + std::to_string(*m) + "' is a number of seconds";
      rules.maxOnMs[static_cast<int>(*m)] = *ms;
    }
  } else if (name == "after_power_cut") {
    const auto* text = value.as_string();
    if (text != nullptr && text->get() == "off") {
      rules.afterPowerCut = bridge::AfterPowerCut::off;
    } else if (text != nullptr && text->get() == "restore") {
      rules.afterPowerCut = bridge::AfterPowerCut::restore;
    } else {
      return key + " is \"off\" or \"restore\"";
    }
  } else if (name == "cover") {
    const toml::table* covers = value.as_table();
    if (covers == nullptr) return key + " is a table of covers: [" + where + ".cover.NAME]";
    for (const auto& [coverName, coverNode] : *covers) {
      bridge::CoverRules cover;
      cover.name = std::string(coverName.str());
      if (std::string error = parseCover(where + ".cover." + cover.name, coverNode, cover);
          !error.empty())
        return error;
      rules.covers.push_back(std::move(cover));
    }
  } else {
    return "";
  }
  return "";
}

bool ruleKey(const std::string& name) {
  return name == "interlock" || name == "interlock_pause" || name == "max_on" ||
         name == "after_power_cut" || name == "cover";
}

// An option that takes a text: where it goes.
std::optional<std::string>* textSetting(Settings& s, std::string_view name) {
  if (name == "broker") return &s.broker;
  if (name == "id") return &s.id;
  if (name == "base-topic") return &s.baseTopic;
  if (name == "username") return &s.username;
  if (name == "password-file") return &s.passwordFile;
  if (name == "ca-file") return &s.caFile;
  if (name == "cert") return &s.certFile;
  if (name == "key") return &s.keyFile;
  if (name == "discovery-prefix") return &s.discoveryPrefix;
  if (name == "port") return &s.port;
  if (name == "state-dir") return &s.stateDir;
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
  CommandLine line;
  Settings& s = line.settings;
  auto fail = [&line](std::string error) {
    line.outcome = CommandLine::Outcome::usage;
    line.error = std::move(error);
    return line;
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      if (s.port) return fail("'" + std::string(argument) + "': only one port may be given");
      s.port = std::string(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      line.outcome = CommandLine::Outcome::help;
      return line;
    }
    if (argument == "-V" || argument == "--version") {
      line.outcome = CommandLine::Outcome::version;
      return line;
    }
    if (argument == "-v" || argument == "--verbose") {
      s.verbose = true;
      continue;
    }
    if (argument == "--no-discovery") {
      s.discovery = false;
      continue;
    }
    if (argument.substr(0, 2) != "--")
      return fail("unknown option '" + std::string(argument) + "'");
    std::string_view name = argument.substr(2);
    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "password")
      return fail("--password: a password is never an argument; use --password-file");
    const bool known = name == "poll" || name == "timeout" || name == "config" ||
                       name == "mqtt-version" || name == "discovery" ||
                       (name != "port" && textSetting(s, name) != nullptr);
    if (!known) return fail("unknown option '--" + std::string(name) + "'");
    if (!value) {
      if (i + 1 >= arguments.size()) return fail("--" + std::string(name) + " needs a value");
      value = arguments[++i];
    }
    const std::string option = "--" + std::string(name);
    if (name == "poll") {
      s.pollMs = pollMs(*value);
      if (!s.pollMs) return fail(option + " '" + std::string(*value) + "': " + kPollRule);
    } else if (name == "timeout") {
      s.timeoutMs = timeoutMs(*value);
      if (!s.timeoutMs) return fail(option + " '" + std::string(*value) + "': " + kTimeoutRule);
    } else if (name == "mqtt-version") {
      s.mqttVersion = mqttVersion(*value);
      if (!s.mqttVersion)
        return fail(option + " '" + std::string(*value) + "': " + kMqttVersionRule);
    } else if (name == "discovery") {
      s.discoveryForm = discoveryForm(*value);
      if (!s.discoveryForm)
        return fail(option + " '" + std::string(*value) + "' is device or entity");
      s.discovery = true;
    } else if (name == "config") {
      if (value->empty()) return fail("--config needs a file name");
      line.configFile = std::string(*value);
    } else {
      *textSetting(s, name) = std::string(*value);
    }
  }
  return line;
}

ConfigFile parseConfig(std::string_view text) {
  ConfigFile file;
  Settings& s = file.settings;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    file.error = "line " + std::to_string(error.source().begin.line) + ": " +
                 std::string(error.description());
    return file;
  }
  auto fail = [&file](std::string error) {
    file.error = std::move(error);
    return file;
  };
  // Each key has two spellings, base_topic and base-topic; given both, neither wins.
  std::map<std::string, std::string> spellings;
  for (const auto& [key, node] : table) {
    std::string name(key.str());
    for (char& c : name)
      if (c == '_') c = '-';
    if (const auto [seen, first] = spellings.emplace(name, std::string(key.str())); !first)
      return fail("'" + std::string(key.str()) + "': the same key as '" + seen->second +
                  "'; give it once");
    if (name == "card") {
      const toml::table* cards = node.as_table();
      if (cards == nullptr) return fail("'card' is not a table of cards: [card.1]");
      for (const auto& [number, cardNode] : *cards) {
        const std::optional<std::uint32_t> n = numberKey(number.str(), 255);
        if (!n) return fail("'card." + std::string(number.str()) + "': cards are 1 to 255");
        const std::string where = "card." + std::to_string(*n);
        const toml::table* card = cardNode.as_table();
        if (card == nullptr) return fail("'" + where + "' is not a table");
        bridge::CardNames& names = s.names[static_cast<int>(*n)];
        bridge::CardRules rules;
        std::map<std::string, std::string> cardSpellings;
        for (const auto& [field, value] : *card) {
          const std::string rule = cardKey(field.str());
          if (const auto [seen, first] = cardSpellings.emplace(rule, std::string(field.str()));
              !first)
            return fail("'" + where + "." + std::string(field.str()) + "': the same key as '" +
                        where + "." + seen->second + "'; give it once");
          if (ruleKey(rule)) {
            if (std::string error = parseRule(where, rule, value, rules); !error.empty())
              return fail(error);
          } else if (field.str() == "name") {
            const auto* name = value.as_string();
            if (name == nullptr) return fail("'" + where + ".name' is not a text");
            names.name = name->get();
          } else if (field.str() == "relay") {
            const toml::table* relays = value.as_table();
            if (relays == nullptr)
              return fail("'" + where + ".relay' is not a table such as { 1 = \"Lamp\" }");
            for (const auto& [relay, relayName] : *relays) {
              const std::optional<std::uint32_t> m = numberKey(relay.str(), 8);
              if (!m)
                return fail("'" + where + ".relay." + std::string(relay.str()) +
                            "': relays are 1 to 8");
              const auto* text = relayName.as_string();
              if (text == nullptr)
                return fail("'" + where + ".relay." + std::to_string(*m) + "' is not a text");
              names.relays[static_cast<int>(*m)] = text->get();
            }
          } else {
            return fail("'" + where + "." + std::string(field.str()) +
                        "': unknown key (name, relay, interlock, interlock_pause, max_on, "
                        "after_power_cut, cover)");
          }
        }
        if (std::string error = bridge::checkRules(rules, where); !error.empty())
          return fail(error);
        if (!bridge::noRules(rules) || rules.interlockPauseMs != bridge::kDefaultInterlockPauseMs)
          s.rules[static_cast<int>(*n)] = std::move(rules);
      }
      continue;
    }
    if (name == "poll") {
      std::optional<std::uint32_t> ms;
      if (const auto* i = node.as_integer()) {
        ms = pollMs(static_cast<double>(i->get()));
      } else if (const auto* f = node.as_floating_point()) {
        ms = pollMs(f->get());
      }
      if (!ms) return fail(std::string("'poll' ") + kPollRule);
      s.pollMs = ms;
    } else if (name == "timeout") {
      const auto* i = node.as_integer();
      if (i == nullptr || i->get() < 1 || i->get() > kMaxTimeoutMs)
        return fail(std::string("'timeout' ") + kTimeoutRule);
      s.timeoutMs = static_cast<std::uint32_t>(i->get());
    } else if (name == "discovery") {
      if (const auto* b = node.as_boolean()) {
        s.discovery = b->get();
      } else if (const auto* form = node.as_string();
                 form != nullptr && discoveryForm(form->get())) {
        s.discovery = true;
        s.discoveryForm = discoveryForm(form->get());
      } else {
        return fail("'discovery' is \"device\", \"entity\", true (device) or false");
      }
    } else if (name == "verbose") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return fail("'" + name + "' is true or false");
      s.verbose = b->get();
    } else if (name == "mqtt-version") {
      const auto* text = node.as_string();
      if (text != nullptr) s.mqttVersion = mqttVersion(text->get());
      if (text == nullptr || !s.mqttVersion)
        return fail("'" + std::string(key.str()) + "' " + kMqttVersionRule + " (a text: \"5\")");
    } else if (name == "password") {
      return fail("'password': the password goes in a file of its own; use 'password-file'");
    } else if (std::optional<std::string>* setting = textSetting(s, name)) {
      const auto* value = node.as_string();
      if (value == nullptr) return fail("'" + std::string(key.str()) + "' is not a text");
      *setting = value->get();
    } else {
      return fail("'" + std::string(key.str()) + "': unknown key");
    }
  }
  return file;
}

std::optional<Broker> parseBroker(std::string_view url) {
  Broker broker;
  if (url.substr(0, 7) == "mqtt://") {
    url.remove_prefix(7);
  } else if (url.substr(0, 8) == "mqtts://") {
    url.remove_prefix(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    return std::nullopt;
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view host = url;
  std::string_view port;
  if (!url.empty() && url[0] == '[') {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("/@?# ") != std::string_view::npos) return std::nullopt;
  if (!port.empty()) {
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
      return std::nullopt;
    broker.port = number;
  }
  broker.host = std::string(host);
  return broker;
}

std::string defaultId(std::string_view hostName, std::string_view port) {
  const std::size_t slash = port.rfind('/');
  const std::string_view device = slash == std::string_view::npos ? port : port.substr(slash + 1);
  std::string id = std::string(hostName) + "_" + std::string(device);
  for (char& c : id)
    if (!idCharacter(c)) c = '_';
  if (id.size() > kMaxIdLength) id.resize(kMaxIdLength);
  return id;
}

std::string passwordOf(std::string_view fileText) {
  return std::string(fileText.substr(0, fileText.find_first_of("\r\n")));
}

namespace {

// What MQTT takes in a topic name: UTF-8 without NUL or control characters, as the broker
// client checks it, and no wildcard.
bool topicText(std::string_view text) {
  return text.size() <= kMaxTopicBytes &&
         mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS &&
         text.find_first_of("+#") == std::string_view::npos;
}

// A topic level of our own: not empty, no level separator.
bool topicLevel(std::string_view text) {
  return !text.empty() && topicText(text) && text.find('/') == std::string_view::npos;
}

// A value in a message: a long one cut short, so that the message stays one line to read.
std::string shown(std::string_view value) {
  constexpr std::size_t kShown = 64;
  if (value.size() <= kShown) return std::string(value);
  return std::string(value.substr(0, kShown)) + "...";
}

// Room for the levels the bridge adds: the longest topic stays within what MQTT carries.
std::string tooLongForTopics(const char* key, std::size_t bytes, std::size_t before) {
  if (bytes + before + kAddedLevelsBytes <= kMaxTopicBytes) return "";
  return std::string(key) + ": " + std::to_string(bytes) +
         " bytes; with the levels the bridge adds its topics would pass MQTT's 65535 bytes (at "
         "most " +
         std::to_string(kMaxTopicBytes - kAddedLevelsBytes - before) + " here)";
}

}  // namespace

Resolved resolve(const Settings& line, const Settings& file, std::string_view hostName) {
  Resolved resolved;
  Options& o = resolved.options;
  auto fail = [&resolved](std::string error) {
    resolved.error = std::move(error);
    return resolved;
  };
  auto pick = [&](const auto& member, auto& target) {
    if ((line.*member).has_value()) {
      target = *(line.*member);
    } else if ((file.*member).has_value()) {
      target = *(file.*member);
    }
  };
  pick(&Settings::port, o.port);
  std::string broker = "mqtt://localhost";
  pick(&Settings::broker, broker);
  pick(&Settings::id, o.id);
  pick(&Settings::baseTopic, o.baseTopic);
  pick(&Settings::username, o.username);
  pick(&Settings::passwordFile, o.passwordFile);
  pick(&Settings::caFile, o.caFile);
  pick(&Settings::certFile, o.certFile);
  pick(&Settings::keyFile, o.keyFile);
  pick(&Settings::pollMs, o.pollMs);
  pick(&Settings::timeoutMs, o.timeoutMs);
  pick(&Settings::discoveryPrefix, o.discoveryPrefix);
  pick(&Settings::discovery, o.discovery);
  pick(&Settings::discoveryForm, o.discoveryForm);
  pick(&Settings::verbose, o.verbose);
  pick(&Settings::mqttVersion, o.mqttVersion);
  pick(&Settings::stateDir, o.stateDir);
  o.names = file.names;
  o.rules = file.rules;

  if (o.port.empty()) return fail("no port: name one, such as /dev/ttyUSB0, or set 'port'");
  const std::optional<Broker> address = parseBroker(broker);
  if (!address)
    return fail("broker '" + shown(broker) +
                "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  o.broker = *address;
  if (!line.id && !file.id) o.id = defaultId(hostName, o.port);
  if (o.id.empty() || o.id.size() > kMaxIdLength ||
      !std::all_of(o.id.begin(), o.id.end(), idCharacter))
    return fail("id '" + shown(o.id) + "': letters, digits, '_' and '-', 1 to 64 of them");
  if (std::string error = tooLongForTopics("base-topic", o.baseTopic.size(), o.id.size());
      !error.empty())
    return fail(error);
  if (!topicLevel(o.baseTopic))
    return fail("base-topic '" + shown(o.baseTopic) +
                "': one topic level, without '/', '+', '#' or control characters, in UTF-8");
  if (o.discovery) {
    if (std::string error =
            tooLongForTopics("discovery-prefix", o.discoveryPrefix.size(), 2 * o.id.size());
        !error.empty())
      return fail(error);
    if (o.discoveryPrefix.empty() || !topicText(o.discoveryPrefix) ||
        o.discoveryPrefix.front() == '/' || o.discoveryPrefix.back() == '/')
      return fail("discovery-prefix '" + shown(o.discoveryPrefix) +
                  "': a topic without '+', '#' or control characters, in UTF-8");
  }
  if (!o.passwordFile.empty() && o.username.empty())
    return fail("password-file: a password needs a username");
  if (o.certFile.empty() != o.keyFile.empty())
    return fail(o.certFile.empty() ? "key: a key needs its cert" : "cert: a cert needs its key");
  if (!o.broker.tls && (!o.caFile.empty() || !o.certFile.empty()))
    return fail(std::string(o.caFile.empty() ? "cert" : "ca-file") +
                ": certificates need a broker URL with mqtts://");
  return resolved;
}

}  // namespace schaltix::daemon
