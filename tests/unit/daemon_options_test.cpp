#include "daemon/daemon_options.h"

#include <gtest/gtest.h>

#include <ostream>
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
}

TEST(DaemonOptions, EveryOption) {
  const Resolved r =
      run("--broker mqtts://[::1]:9883 --id lab-2 --base-topic relays --username u --password-file "
          "/run/pw --ca-file ca.pem --cert c.pem --key k.pem --poll 0.25 --timeout=400 "
          "--discovery-prefix ha/disc --no-discovery -v ttyS1");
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
  EXPECT_EQ(o.port, "ttyS1");
}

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
        BadLine{"--poll 1s ttyS0", "--poll '1s'"}, BadLine{"--timeout 0 ttyS0", "--timeout '0'"},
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
        BadLine{"--broker mqtt://h --ca-file ca ttyS0", "ca-file"}),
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
    ::testing::Values(BadFile{"port = 3", "'port' is not a text"},
                      BadFile{"colour = \"red\"", "'colour': unknown key"},
                      BadFile{"password = \"x\"", "password-file"}, BadFile{"poll = -1", "'poll'"},
                      BadFile{"poll = \"5\"", "'poll'"}, BadFile{"timeout = 1.5", "'timeout'"},
                      BadFile{"discovery = 1", "'discovery' is true or false"},
                      BadFile{"[card.0]\nname = \"x\"", "'card.0'"},
                      BadFile{"[card.256]\nname = \"x\"", "'card.256'"},
                      BadFile{"[card.x]\nname = \"x\"", "'card.x'"},
                      BadFile{"[card.1]\nname = 1", "'card.1.name'"},
                      BadFile{"[card.1]\ncolour = 1", "'card.1.colour'"},
                      BadFile{"[card.1]\nrelay = { 9 = \"x\" }", "'card.1.relay.9'"},
                      BadFile{"[card.1]\nrelay = { 1 = 2 }", "'card.1.relay.1'"},
                      BadFile{"card = 1", "'card'"},
                      BadFile{"port = \"a\"\nport = \"b\"", "line 2"},
                      BadFile{"port = ", "line 1"}),
    CaseName());

TEST(DaemonOptions, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(parseCommandLine(split("--bogus -h")).outcome, CommandLine::Outcome::usage);
  EXPECT_EQ(parseCommandLine(split("ttyS0 --help")).outcome, CommandLine::Outcome::help);
  EXPECT_EQ(parseCommandLine(split("-V")).outcome, CommandLine::Outcome::version);
  EXPECT_EQ(parseCommandLine(split("--config x.toml")).configFile, "x.toml");
}

}  // namespace
}  // namespace schaltix::daemon
