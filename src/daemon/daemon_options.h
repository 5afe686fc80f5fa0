// schaltix-mqtt's settings: its command line and its TOML config file, each read purely into
// a record, then joined (the command line wins) and checked. Nothing here opens a file: the
// program reads the config's text and hands it over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/relay_rules.h"

namespace schaltix::daemon {

// The protocol asked of the broker: automatic tries 5 on every new connection and falls back
// to 3.1.1 when the broker will not speak it.
enum class MqttVersion { automatic, v5, v311 };

// Everything either source may set; unset stays empty.
struct Settings {
  std::optional<std::string> port;
  std::optional<std::string> broker;
  std::optional<std::string> id;
  std::optional<std::string> baseTopic;
  std::optional<std::string> username;
  std::optional<std::string> passwordFile;
  std::optional<std::string> caFile;
  std::optional<std::string> certFile;
  std::optional<std::string> keyFile;
  std::optional<std::uint32_t> pollMs;
  std::optional<std::uint32_t> timeoutMs;
  std::optional<std::string> discoveryPrefix;
  std::optional<bool> discovery;
  std::optional<bridge::DiscoveryForm> discoveryForm;
  std::optional<bool> verbose;
  std::optional<MqttVersion> mqttVersion;
  std::optional<std::string> stateDir;
  std::map<int, bridge::CardNames> names;  // the config file's only
  std::map<int, bridge::CardRules> rules;  // likewise; checked as they are read
};

struct CommandLine {
  enum class Outcome { run, help, version, usage };
  Outcome outcome = Outcome::run;
  std::string error;  // for usage: what is wrong, naming the argument
  std::string configFile;
  Settings settings;
};

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

struct ConfigFile {
  std::string error;  // naming the key, or the line of a TOML syntax error
  Settings settings;
};

ConfigFile parseConfig(std::string_view text);

struct Broker {
  bool tls = false;
  std::string host;
  int port = 1883;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; an IPv6 address in brackets.
std::optional<Broker> parseBroker(std::string_view url);

// What the daemon runs with.
struct Options {
  std::string port;
  Broker broker;
  std::string id;
  std::string baseTopic = "schaltix";
  std::string username;
  std::string passwordFile;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::uint32_t pollMs = 5000;
  std::uint32_t timeoutMs = 250;
  std::string discoveryPrefix = "homeassistant";
  bool discovery = true;
  bridge::DiscoveryForm discoveryForm = bridge::DiscoveryForm::device;
  bool verbose = false;
  MqttVersion mqttVersion = MqttVersion::automatic;
  // Where the ids are kept across a restart; empty: in memory only. The command line's, or
  // the service manager's STATE_DIRECTORY (set by the program's main).
  std::string stateDir;
  std::map<int, bridge::CardNames> names;
  std::map<int, bridge::CardRules> rules;
};

struct Resolved {
  std::string error;
  Options options;
};

// The command line over the file over the defaults. `hostName` and the port's device name
// make the default id.
Resolved resolve(const Settings& commandLine, const Settings& file, std::string_view hostName);

// The password in a password file's text: its first line, without its line end. Empty (an
// empty file, or the one empty line that the service gives for a credential file that is not
// there) means that no password is sent at all, as the broker client takes an empty one.
std::string passwordOf(std::string_view fileText);

// "bench-pc" and "/dev/ttyUSB0" -> "bench-pc_ttyUSB0": letters, digits, '_' and '-' kept,
// anything else '_', at most 64.
std::string defaultId(std::string_view hostName, std::string_view port);

extern const char kUsage[];

}  // namespace schaltix::daemon
