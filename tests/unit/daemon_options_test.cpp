#include "daemon/daemon_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"

namespace schaltix::daemon {
namespace {

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

// The command line and the config file, joined.
Resolved run(std::string_view line, std::string_view toml = "") {
  const CommandLine parsed = parseCommandLine(split(line));
  EXPECT_EQ(parsed.outcome, CommandLine::Outcome::run) << parsed.error;
  const ConfigFile file = parseConfig(toml);
  EXPECT_EQ(file.error, "");
  return resolve(parsed.settings, file.settings, "bench-pc");
}

TEST(DaemonOptions, DefaultsNeedOnlyAPort) {
  const Resolved r = run("/dev/ttyUSB0");
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.port, "/dev/ttyUSB0");
  EXPECT_FALSE(o.broker.tls);
  EXPECT_EQ(o.broker.host, "localhost");
  EXPECT_EQ(o.broker.port, 1883);
  EXPECT_EQ(o.id, "bench-pc_ttyUSB0");
  EXPECT_EQ(o.baseTopic, "schaltix");
  EXPECT_EQ(o.pollMs, 5000u);
  EXPECT_EQ(o.timeoutMs, 250u);
  EXPECT_EQ(o.discoveryPrefix, "homeassistant");
  EXPECT_TRUE(o.discovery);
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.mqttVersion, MqttVersion::automatic);
}

TEST(DaemonOptions, EveryOption) {
  const Resolved r =
      run("--broker mqtts://[::1]:9883 --id lab-2 --base-topic relays --username u --password-file "
          "/run/pw --ca-file ca.pem --cert c.pem --key k.pem --poll 0.25 --timeout=400 "
          "--discovery-prefix ha/disc --no-discovery --mqtt-version 3.1.1 -v ttyS1");
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_TRUE(o.broker.tls);
  EXPECT_EQ(o.broker.host, "::1");
  EXPECT_EQ(o.broker.port, 9883);
  EXPECT_EQ(o.id, "lab-2");
  EXPECT_EQ(o.baseTopic, "relays");
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.passwordFile, "/run/pw");
  EXPECT_EQ(o.caFile, "ca.pem");
  EXPECT_EQ(o.certFile, "c.pem");
  EXPECT_EQ(o.keyFile, "k.pem");
  EXPECT_EQ(o.pollMs, 250u);
  EXPECT_EQ(o.timeoutMs, 400u);
  EXPECT_EQ(o.discoveryPrefix, "ha/disc");
  EXPECT_FALSE(o.discovery);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.mqttVersion, MqttVersion::v311);
  EXPECT_EQ(o.port, "ttyS1");
}

TEST(DaemonOptions, MqttVersionFromEitherSource) {
  EXPECT_EQ(run("--mqtt-version=5 ttyS0").options.mqttVersion, MqttVersion::v5);
  EXPECT_EQ(run("--mqtt-version auto ttyS0", "mqtt_version = \"5\"").options.mqttVersion,
            MqttVersion::automatic);
  EXPECT_EQ(run("ttyS0", "mqtt-version = \"3.1.1\"").options.mqttVersion, MqttVersion::v311);
}

// 0 is never; the smallest other poll is a tenth of a second, also as it rounds.
TEST(DaemonOptions, PollIsNeverOrATenthOfASecondAtLeast) {
  EXPECT_EQ(run("--poll 0 ttyS0").options.pollMs, 0u);
  EXPECT_EQ(run("--poll 0.1 ttyS0").options.pollMs, 100u);
  EXPECT_EQ(run("--poll 0.0996 ttyS0").options.pollMs, 100u);
  EXPECT_EQ(run("ttyS0", "poll = 0").options.pollMs, 0u);
  EXPECT_EQ(run("ttyS0", "poll = 0.1").options.pollMs, 100u);
  EXPECT_EQ(run("ttyS0", "poll = 86400").options.pollMs, 86400000u);
}

struct PasswordCase {
  const char* file;
  const char* password;
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.password; }
class PasswordOf : public ::testing::TestWithParam<PasswordCase> {};
TEST_P(PasswordOf, IsTheFirstLine) { EXPECT_EQ(passwordOf(GetParam().file), GetParam().password); }
INSTANTIATE_TEST_SUITE_P(Table, PasswordOf,
                         ::testing::Values(PasswordCase{"secret\n", "secret"},
                                           PasswordCase{"secret", "secret"},
                                           PasswordCase{"s e\tc\r\nnext\n", "s e\tc"},
                                           PasswordCase{"", ""}, PasswordCase{"\nsecret\n", ""}),
                         CaseName());

// Topics MQTT cannot carry are a bad setting of the key that makes them, found before anything
// is opened, not a refusal of the broker client later.
struct TopicCase {
  std::string baseTopic;
  std::string discoveryPrefix;
  std::string id;
  const char* error;  // "" for none
};
void PrintTo(const TopicCase& c, std::ostream* os) { *os << c.error; }
class Topics : public ::testing::TestWithParam<TopicCase> {};
TEST_P(Topics, MqttCanCarryThem) {
  Settings s;
  s.port = "ttyS0";
  s.baseTopic = GetParam().baseTopic;
  s.discoveryPrefix = GetParam().discoveryPrefix;
  if (!GetParam().id.empty()) s.id = GetParam().id;
  const Resolved r = resolve(s, {}, "host");
  if (*GetParam().error == '\0') {
    EXPECT_EQ(r.error, "");
  } else {
    EXPECT_EQ(r.error.rfind(GetParam().error, 0), 0u) << r.error;
    EXPECT_LT(r.error.size(), 200u) << "the value is cut short in the message";
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, Topics,
    ::testing::Values(TopicCase{"schaltix", "homeassistant", "", ""},
                      TopicCase{"r\xc3\xa4"
                                "der",
                                "ha/\xc3\xa4", "", ""},
                      TopicCase{std::string(65000, 'b'), "homeassistant", "", ""},
                      TopicCase{std::string(70000, 'b'), "homeassistant", "", "base-topic: 70000"},
                      TopicCase{std::string(65250, 'b'), "homeassistant", std::string(64, 'i'),
                                "base-topic: 65250"},
                      TopicCase{"a" + std::string(1, '\0') + "b", "homeassistant", "",
                                "base-topic 'a"},
                      TopicCase{"a\x01", "homeassistant", "", "base-topic"},
                      TopicCase{"a\xff", "homeassistant", "", "base-topic"},
                      TopicCase{"schaltix", std::string(70000, 'p'), "", "discovery-prefix: 70000"},
                      TopicCase{"schaltix", "ha" + std::string(1, '\0'), "", "discovery-prefix"},
                      TopicCase{"schaltix", "ha/#", "", "discovery-prefix"},
                      TopicCase{"schaltix", "homeassistant", std::string(70000, 'i'), "id 'iii"}),
    CaseName());

TEST(DaemonOptions, TheCommandLineWinsOverTheFile) {
  const Resolved r = run("--poll 2 --id mine", R"(
port = "/dev/ttyACM0"
broker = "mqtt://broker.lan:1884"
id = "theirs"
poll = 10
timeout = 100
discovery = false
base_topic = "lab"

[card.1]
name = "Bench 1"
relay = { 1 = "Oscilloscope", 4 = "Lamp" }

[card.12]
relay = { 8 = "Pump" }
)");
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.port, "/dev/ttyACM0");
  EXPECT_EQ(o.broker.host, "broker.lan");
  EXPECT_EQ(o.broker.port, 1884);
  EXPECT_EQ(o.id, "mine");
  EXPECT_EQ(o.pollMs, 2000u);
  EXPECT_EQ(o.timeoutMs, 100u);
  EXPECT_FALSE(o.discovery);
  EXPECT_EQ(o.baseTopic, "lab");
  ASSERT_EQ(o.names.size(), 2u);
  EXPECT_EQ(o.names.at(1).name, "Bench 1");
  EXPECT_EQ(o.names.at(1).relays.at(1), "Oscilloscope");
  EXPECT_EQ(o.names.at(1).relays.at(4), "Lamp");
  EXPECT_EQ(o.names.at(12).relays.at(8), "Pump");
}

// Which form Home Assistant's discovery takes, from either source; the command line wins.
struct DiscoveryCase {
  const char* line;
  const char* toml;
  bool discovery;
  bridge::DiscoveryForm form;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.line << " | " << c.toml; }
class DiscoveryForms : public ::testing::TestWithParam<DiscoveryCase> {};
TEST_P(DiscoveryForms, FollowTheCommandLineThenTheFile) {
  const Resolved r = run(GetParam().line, GetParam().toml);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.discovery, GetParam().discovery);
  if (GetParam().discovery) {
    EXPECT_EQ(r.options.discoveryForm, GetParam().form);
  }
}
constexpr auto kDevice = bridge::DiscoveryForm::device;
constexpr auto kEntity = bridge::DiscoveryForm::entity;
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryForms,
    ::testing::Values(
        DiscoveryCase{"ttyS0", "", true, kDevice},
        DiscoveryCase{"ttyS0", "discovery = true", true, kDevice},
        DiscoveryCase{"ttyS0", "discovery = \"entity\"", true, kEntity},
        DiscoveryCase{"ttyS0", "discovery = \"device\"", true, kDevice},
        DiscoveryCase{"ttyS0 --discovery entity", "", true, kEntity},
        DiscoveryCase{"ttyS0 --discovery=device", "discovery = \"entity\"", true, kDevice},
        DiscoveryCase{"ttyS0 --discovery entity", "discovery = false", true, kEntity},
        DiscoveryCase{"ttyS0 --no-discovery", "discovery = \"entity\"", false, kEntity},
        DiscoveryCase{"ttyS0 --discovery entity --no-discovery", "", false, kEntity},
        DiscoveryCase{"ttyS0 --no-discovery --discovery entity", "", true, kEntity}));

struct IdCase {
  const char* host;
  const char* port;
  const char* id;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.host << " " << c.port; }
class DefaultId : public ::testing::TestWithParam<IdCase> {};
TEST_P(DefaultId, KeepsWhatTopicsTake) {
  EXPECT_EQ(defaultId(GetParam().host, GetParam().port), GetParam().id);
}
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultId,
    ::testing::Values(IdCase{"bench-pc", "/dev/ttyUSB0", "bench-pc_ttyUSB0"},
                      IdCase{"lab.example.org", "ttyS0", "lab_example_org_ttyS0"},
                      IdCase{"pi", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
                             "pi_usb-FTDI_FT232R-if00-port0"},
                      IdCase{"h", "/dev/tty+#/x y", "h_x_y"},
                      IdCase{"a-very-long-host-name-that-goes-on-and-on-and-on", "/dev/ttyUSB10",
                             "a-very-long-host-name-that-goes-on-and-on-and-on_ttyUSB10"},
                      IdCase{"a-very-long-host-name-that-goes-on-and-on-and-on-and-on-and-more",
                             "/dev/ttyUSB10",
                             "a-very-long-host-name-that-goes-on-and-on-and-on-and-on-and-more"}),
    CaseName());

struct BadLine {
  const char* line;
  const char* error;  // part of the message: it names the argument or key
};
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.line; }
class BadCommandLine : public ::testing::TestWithParam<BadLine> {};
TEST_P(BadCommandLine, IsAUsageErrorNamingTheArgument) {
  const CommandLine line = parseCommandLine(split(GetParam().line));
  std::string error = line.error;
  if (line.outcome == CommandLine::Outcome::run) error = resolve(line.settings, {}, "host").error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(
        BadLine{"", "no port"}, BadLine{"ttyS0 ttyS1", "only one port"},
        BadLine{"--bogus ttyS0", "unknown option '--bogus'"},
        BadLine{"-x ttyS0", "unknown option '-x'"},
        BadLine{"--password secret ttyS0", "never an argument"},
        BadLine{"ttyS0 --poll", "--poll needs a value"}, BadLine{"--poll -1 ttyS0", "--poll '-1'"},
        BadLine{"--poll 1e9 ttyS0", "--poll '1e9'"}, BadLine{"--poll five ttyS0", "--poll 'five'"},
        BadLine{"--poll 1s ttyS0", "--poll '1s'"},
        BadLine{"--poll 0.0004 ttyS0", "--poll '0.0004'"},
        BadLine{"--poll 0.09 ttyS0", "--poll '0.09'"},
        BadLine{"--timeout 0 ttyS0", "--timeout '0'"},
        BadLine{"--timeout 60001 ttyS0", "--timeout '60001'"},
        BadLine{"--timeout 2.5 ttyS0", "--timeout '2.5'"},
        BadLine{"--broker localhost ttyS0", "broker 'localhost'"},
        BadLine{"--broker http://h ttyS0", "broker 'http://h'"},
        BadLine{"--broker mqtt://h:0 ttyS0", "broker 'mqtt://h:0'"},
        BadLine{"--broker mqtt://h:65536 ttyS0", "broker"},
        BadLine{"--broker mqtt://:1883 ttyS0", "broker"},
        BadLine{"--broker mqtt://u@h ttyS0", "broker"}, BadLine{"--id a.b ttyS0", "id 'a.b'"},
        BadLine{"--id= ttyS0", "id ''"}, BadLine{"--base-topic a/b ttyS0", "base-topic 'a/b'"},
        BadLine{"--base-topic # ttyS0", "base-topic '#'"},
        BadLine{"--discovery-prefix ha/+ ttyS0", "discovery-prefix"},
        BadLine{"--password-file pw ttyS0", "needs a username"},
        BadLine{"--broker mqtts://h --cert c ttyS0", "cert: a cert needs its key"},
        BadLine{"--broker mqtt://h --ca-file ca ttyS0", "ca-file"},
        BadLine{"--mqtt-version 3.1 ttyS0", "--mqtt-version '3.1'"},
        BadLine{"--mqtt-version 4 ttyS0", "--mqtt-version '4'"},
        BadLine{"--mqtt-version=v5 ttyS0", "--mqtt-version 'v5'"},
        BadLine{"ttyS0 --mqtt-version", "--mqtt-version needs a value"},
        BadLine{"--discovery both ttyS0", "--discovery 'both' is device or entity"},
        BadLine{"ttyS0 --discovery", "--discovery needs a value"}),
    CaseName());

struct BadFile {
  const char* toml;
  const char* error;
};
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.error; }
class BadConfig : public ::testing::TestWithParam<BadFile> {};
TEST_P(BadConfig, NamesTheKey) {
  const ConfigFile file = parseConfig(GetParam().toml);
  EXPECT_NE(file.error.find(GetParam().error), std::string::npos) << file.error;
}
INSTANTIATE_TEST_SUITE_P(
    Table, BadConfig,
    ::testing::Values(
        BadFile{"port = 3", "'port' is not a text"},
        BadFile{"colour = \"red\"", "'colour': unknown key"},
        BadFile{"password = \"x\"", "password-file"}, BadFile{"poll = -1", "'poll'"},
        BadFile{"poll = \"5\"", "'poll'"}, BadFile{"timeout = 1.5", "'timeout'"},
        BadFile{"discovery = 1", "'discovery' is \"device\", \"entity\""},
        BadFile{"discovery = \"devices\"", "'discovery' is \"device\""},
        BadFile{"[card.0]\nname = \"x\"", "'card.0'"},
        BadFile{"[card.256]\nname = \"x\"", "'card.256'"},
        BadFile{"[card.x]\nname = \"x\"", "'card.x'"},
        BadFile{"[card.1]\nname = 1", "'card.1.name'"},
        BadFile{"[card.1]\ncolour = 1", "'card.1.colour'"},
        BadFile{"[card.1]\nrelay = { 9 = \"x\" }", "'card.1.relay.9'"},
        BadFile{"[card.1]\nrelay = { 1 = 2 }", "'card.1.relay.1'"}, BadFile{"card = 1", "'card'"},
        BadFile{"port = \"a\"\nport = \"b\"", "line 2"},
        BadFile{"base-topic = \"a\"\nbase_topic = \"b\"",
                "'base_topic': the same key as 'base-topic'"},
        BadFile{"password_file = \"a\"\npassword-file = \"a\"", "'password_file'"},
        BadFile{"[card.01]\nname = \"x\"", "'card.01'"},
        BadFile{"[card.1]\nrelay = { 01 = \"x\" }", "'card.1.relay.01'"},
        BadFile{"[card.\"+1\"]\nname = \"x\"", "'card.+1'"},
        BadFile{"base-tpoic = \"x\"", "'base-tpoic': unknown key"},
        BadFile{"poll = 0.0004", "'poll'"}, BadFile{"poll = 86401", "'poll'"},
        BadFile{"mqtt_version = 5", "'mqtt_version'"},
        BadFile{"mqtt_version = \"3\"", "'mqtt_version' is 5, 3.1.1 or auto"},
        BadFile{"port = ", "line 1"},
        // The rules of a card's relays.
        BadFile{"[card.1]\ninterlock = [1, 2]", "'card.1.interlock' is a list"},
        BadFile{"[card.1]\ninterlock = [[1, 9]]", "'card.1.interlock': relays are 1 to 8"},
        BadFile{"[card.1]\ninterlock = [[1, \"2\"]]", "'card.1.interlock'"},
        BadFile{"[card.1]\ninterlock = [[1, 2], [2, 3]]",
                "'card.1.interlock': relay 2 is in two groups"},
        BadFile{"[card.1]\ninterlock = [[4]]", "'card.1.interlock': a group holds"},
        BadFile{"[card.1]\ninterlock_pause = 61", "'card.1.interlock_pause'"},
        BadFile{"[card.1]\ninterlock_pause = \"1\"", "'card.1.interlock_pause'"},
        BadFile{"[card.1]\ninterlock_pause = nan", "'card.1.interlock_pause'"},
        BadFile{"[card.1]\nmax_on = { 5 = 0 }", "'card.1.max_on.5' is a number of seconds above 0"},
        BadFile{"[card.1]\nmax_on = { 9 = 10 }", "'card.1.max_on.9': relays are 1"},
        BadFile{"[card.1]\nmax_on = { 5 = \"10\" }", "'card.1.max_on.5'"},
        BadFile{"[card.1]\nmax_on = 10", "'card.1.max_on' is a table"},
        BadFile{"[card.1]\nafter_power_cut = \"on\"",
                "'card.1.after_power_cut' is \"off\" or \"restore\""},
        BadFile{"[card.1]\nmax_on = { 5 = 10 }\nmax-on = { 5 = 10 }",
                "'card.1.max_on': the same key as 'card.1.max-on'"},
        BadFile{"[card.1.cover.shutter]\nopen = 1\nclose = 2",
                "'card.1.cover.shutter' needs open, close and travel"},
        BadFile{"[card.1.cover.shutter]\nopen = 1\nclose = 9\ntravel = 25",
                "'card.1.cover.shutter.close' is a relay from 1 to 8"},
        BadFile{"[card.1.cover.shutter]\nopen = 1\nclose = 2\ntravel = 0",
                "'card.1.cover.shutter.travel'"},
        BadFile{"[card.1.cover.shutter]\nopen = 1\nclose = 2\ntravel = 25\n"
                "device_class = \"roof\"",
                "'card.1.cover.shutter.device_class'"},
        BadFile{"[card.1.cover.shutter]\nopen = 1\nclose = 2\ntravel = 25\n"
                "speed = 2",
                "'card.1.cover.shutter.speed': unknown key"},
        BadFile{"[card.1]\ninterlock = [[2, 3]]\n[card.1.cover.shutter]\nopen = "
                "1\nclose = 2\ntravel = 25",
                "'card.1.cover.shutter.close': relay 2 is in an interlock group"},
        BadFile{"[card.1]\ncover = 1", "'card.1.cover' is a table of covers"}),
    CaseName());

// Every rule read as written, into the record the bridge will carry out.
TEST(DaemonOptions, TheRulesOfACardAreRead) {
  const ConfigFile file = parseConfig(R"(
[card.1]
name = "Shed"
relay = { 1 = "Shutter up", 2 = "Shutter down", 5 = "Pump" }
interlock = [[3, 4], [6, 7, 8]]
interlock_pause = 0.75
max_on = { 5 = 1800, 6 = 0.5 }
after-power-cut = "restore"

[card.1.cover.shutter]
open = 1
close = 2
travel = 25
device_class = "shutter"

[card.2]
interlock_pause = 2
)");
  ASSERT_EQ(file.error, "");
  const bridge::CardRules& r = file.settings.rules.at(1);
  EXPECT_EQ(r.interlock, (std::vector<std::vector<int>>{{3, 4}, {6, 7, 8}}));
  EXPECT_EQ(r.interlockPauseMs, 750);
  EXPECT_EQ(r.maxOnMs, (std::map<int, std::int64_t>{{5, 1800000}, {6, 500}}));
  EXPECT_EQ(r.afterPowerCut, bridge::AfterPowerCut::restore);
  ASSERT_EQ(r.covers.size(), 1u);
  EXPECT_EQ(r.covers[0].name, "shutter");
  EXPECT_EQ(r.covers[0].open, 1);
  EXPECT_EQ(r.covers[0].close, 2);
  EXPECT_EQ(r.covers[0].travelMs, 25000);
  EXPECT_EQ(r.covers[0].deviceClass, "shutter");
  EXPECT_EQ(file.settings.names.at(1).relays.at(5), "Pump");
  EXPECT_EQ(file.settings.rules.at(2).interlockPauseMs, 2000);
}

// Every rule key is carried out, so a config that sets any of them starts the bridge.
class RulesStart : public ::testing::TestWithParam<const char*> {};
TEST_P(RulesStart, WithTheirConfig) {
  const ConfigFile file = parseConfig(GetParam());
  ASSERT_EQ(file.error, "");
  const Resolved r = resolve(parseCommandLine(split("ttyS0")).settings, file.settings, "host");
  EXPECT_EQ(r.error, "");
}
INSTANTIATE_TEST_SUITE_P(Table, RulesStart,
                         ::testing::Values("[card.1]\ninterlock = [[1, 2]]",
                                           "[card.3]\nmax_on = { 5 = 2 }",
                                           "[card.1]\ninterlock = [[1, 2]]\nmax_on = { 5 = 2 }\n"
                                           "after_power_cut = \"restore\"",
                                           "[card.1]\nafter_power_cut = \"restore\"",
                                           "[card.1.cover.gate]\nopen = 3\nclose = 4\ntravel = 20",
                                           "[card.1]\nafter_power_cut = \"off\"",
                                           "[card.1]\ninterlock_pause = 1"));

// The example the package installs shows every key: with each one that is commented out taken
// in, the file still reads, and sets every setting there is.
TEST(DaemonOptions, TheExampleConfigShowsEveryKey) {
  std::ifstream in(SCHALTIX_EXAMPLE_TOML);
  ASSERT_TRUE(in) << SCHALTIX_EXAMPLE_TOML;
  std::stringstream text;
  text << in.rdbuf();
  const ConfigFile asShipped = parseConfig(text.str());
  ASSERT_EQ(asShipped.error, "");
  text.seekg(0);
  std::string all;
  const std::regex commentedKey("# ([a-z_-]+ = .*|\\[card\\..*)");
  std::smatch key;
  for (std::string line; std::getline(text, line);)
    all += (std::regex_match(line, key, commentedKey) ? key.str(1) : line) + "\n";
  const ConfigFile file = parseConfig(all);
  ASSERT_EQ(file.error, "") << all;
  const Settings& s = file.settings;
  for (const auto* setting : {&s.port, &s.broker, &s.id, &s.baseTopic, &s.username, &s.passwordFile,
                              &s.caFile, &s.certFile, &s.keyFile, &s.discoveryPrefix})
    EXPECT_TRUE(setting->has_value());
  EXPECT_TRUE(s.pollMs && s.timeoutMs && s.discovery && s.verbose && s.mqttVersion);
  EXPECT_FALSE(s.names.empty());
  EXPECT_FALSE(s.rules.empty());
  for (const char* rule : {"interlock = ", "interlock_pause = ", "max_on = ", "after_power_cut = "})
    EXPECT_NE(all.find(std::string("\n") + rule), std::string::npos) << rule;
  // And it says what the program does when the key is left out.
  Settings tls;  // which the certificates need
  tls.broker = "mqtts://localhost";
  const Resolved r = resolve(tls, file.settings, "host");
  ASSERT_EQ(r.error, "");
  const Options defaults;
  EXPECT_EQ(r.options.baseTopic, defaults.baseTopic);
  EXPECT_EQ(r.options.pollMs, defaults.pollMs);
  EXPECT_EQ(r.options.timeoutMs, defaults.timeoutMs);
  EXPECT_EQ(r.options.discoveryPrefix, defaults.discoveryPrefix);
  EXPECT_EQ(r.options.discovery, defaults.discovery);
  EXPECT_EQ(r.options.verbose, defaults.verbose);
  EXPECT_EQ(r.options.mqttVersion, defaults.mqttVersion);
}

TEST(DaemonOptions, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(parseCommandLine(split("--bogus -h")).outcome, CommandLine::Outcome::usage);
  EXPECT_EQ(parseCommandLine(split("ttyS0 --help")).outcome, CommandLine::Outcome::help);
  EXPECT_EQ(parseCommandLine(split("-V")).outcome, CommandLine::Outcome::version);
  EXPECT_EQ(parseCommandLine(split("--config x.toml")).configFile, "x.toml");
}

}  // namespace
}  // namespace schaltix::daemon
