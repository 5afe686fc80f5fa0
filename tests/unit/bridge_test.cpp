#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "case_name.h"

namespace schaltix::bridge {
namespace {

using namespace schaltix::bridge::testing;

// --- start, and what comes back -----------------------------------------------------------

TEST_F(BridgeTest, StartSetsUpReadsAndPublishesWithoutSwitching) {
  ring.cards[0].relays = 0x09;
  start();
  EXPECT_TRUE(writes().empty());
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[0].action, CardAction::setUpRing);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::readRelays, 0, 0}));
  EXPECT_EQ(last(kBase + "bridge/state"), "online");
  EXPECT_TRUE(on(kBase + "bridge/state").front().retain);
  EXPECT_EQ(last(kBase + "card1"), R"({"card": 1, "relays": 9, "on": [1, 4]})");
  EXPECT_EQ(last(kBase + "card1/relay1"), "ON");
  EXPECT_EQ(last(kBase + "card1/relay2"), "OFF");
  EXPECT_EQ(last(kBase + "card2"), R"({"card": 2, "relays": 0, "on": []})");
  EXPECT_EQ(last(kBase + "card2/availability"), "online");
  EXPECT_EQ(last(kBase + "bridge/info"),
            R"({"version":"2013.08.18","port":"/dev/ttyUSB0","line":"connected","cards":2,)"
            R"("firmware":[11,11],"commands":0,"errors":0,"mqtt":"5","denied":[]})");
  for (const Publication& p : seen) {
    if (p.topic.rfind(kBase + "card", 0) == 0) {
      EXPECT_TRUE(p.retain) << p.topic;
    }
    EXPECT_EQ(p.qos, 1) << p.topic;
  }
}

TEST_F(BridgeTest, StatesWaitForTheBrokerAndGoOutWhenItComes) {
  bridge.portOpened();
  settle();
  EXPECT_TRUE(seen.empty());
  bridge.brokerConnected();
  settle();
  EXPECT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(last(kBase + "bridge/state"), "online");
  EXPECT_EQ(last(kBase + "card2/relay8"), "OFF");
}

TEST_F(BridgeTest, BrokerComingBackGetsEverythingAgainAndNothingSwitches) {
  start();
  mark();
  bridge.brokerLost();
  send("card1/relay1/set", "ON");  // cannot come while the broker is away, but costs nothing
  mark();
  bridge.brokerConnected();
  settle();
  EXPECT_TRUE(ring.log.empty());
  EXPECT_EQ(last(kBase + "bridge/state"), "online");
  EXPECT_EQ(on("homeassistant/device/schaltix_bench_c2/config").size(), 1u);
  // The entities were handed over from the other form at the first connection; not again.
  EXPECT_TRUE(on("homeassistant/switch/schaltix_bench_c2_r8/config").empty());
  EXPECT_EQ(last(kBase + "card1/relay1"), "ON");
  EXPECT_EQ(last(kBase + "card2/availability"), "online");
}

TEST_F(BridgeTest, HomeAssistantRestartGetsDiscoveryAndStates) {
  start();
  mark();
  bridge.receive(Message{"homeassistant/status", "online", false, "", ""});
  settle();
  EXPECT_TRUE(ring.log.empty());
  EXPECT_EQ(on("homeassistant/device/schaltix_bench_c1/config").size(), 1u);
  EXPECT_EQ(on("homeassistant/device/schaltix_bench/config").size(), 1u);
  EXPECT_TRUE(on("homeassistant/binary_sensor/schaltix_bench_line/config").empty());
  EXPECT_EQ(last(kBase + "card1/relay4"), "OFF");
  mark();
  bridge.receive(Message{"homeassistant/status", "offline", false, "", ""});
  settle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(EntityFormBridgeTest, DiscoveryUsesNamesAndCurrentKeys) {
  start();
  const auto config = on("homeassistant/switch/schaltix_bench_c1_r4/config");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_TRUE(config[0].retain);
  const std::string& p = config[0].payload;
  for (const char* part :
       {R"("name":"Lamp")", R"("unique_id":"schaltix_bench_c1_r4")",
        R"("default_entity_id":"switch.schaltix_bench_c1_r4")",
        R"("command_topic":"schaltix/bench/card1/relay4/set")",
        R"("state_topic":"schaltix/bench/card1/relay4")", R"("optimistic":false)",
        R"("retain":false)", R"("qos":1)", R"("availability_mode":"all")",
        R"({"topic":"schaltix/bench/bridge/state")",
        R"({"topic":"schaltix/bench/card1/availability")", R"("name":"Bench 1")",
        R"("sw_version":"11")", R"("via_device":"schaltix_bench")",
        R"("origin":{"name":"schaltix-mqtt","sw_version":"2013.08.18"})"})
    EXPECT_NE(p.find(part), std::string::npos) << part << " in " << p;
  EXPECT_EQ(p.find("object_id"), std::string::npos);
  EXPECT_NE(last("homeassistant/switch/schaltix_bench_c2_r1/config").find(R"("name":"Relay 1")"),
            std::string::npos);
}

// --- commands -------------------------------------------------------------------------------

struct CommandCase {
  const char* levels;
  const char* payload;
  std::uint8_t before;  // card 1's relays
  CardRequest request;
  std::uint8_t after;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.levels << " " << c.payload; }

class Commands : public BridgeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AreCarriedOutAndTheConfirmedStateGoesOut) {
  const CommandCase& c = GetParam();
  ring.cards[0].relays = c.before;
  start();
  mark();
  send(c.levels, c.payload, false, "reply/here", "corr");
  ASSERT_EQ(ring.log.size(), 1u);
  EXPECT_EQ(ring.log[0].action, c.request.action);
  EXPECT_EQ(ring.log[0].card, c.request.card);
  EXPECT_EQ(ring.log[0].relays, c.request.relays);
  EXPECT_EQ(ring.cards[0].relays, c.after);
  const auto replies = on("reply/here");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].correlationData, "corr");
  EXPECT_FALSE(replies[0].retain);
  EXPECT_EQ(
      replies[0].payload.rfind(R"({"status":"ok","card":1,"relays":)" + std::to_string(c.after), 0),
      0u)
      << replies[0].payload;
  for (int relay = 1; relay <= 8; ++relay) {
    const bool changed = ((c.before ^ c.after) >> (relay - 1)) & 1;
    EXPECT_EQ(on(kBase + "card1/relay" + std::to_string(relay)).size(), changed ? 1u : 0u);
  }
  EXPECT_EQ(on(kBase + "card1").size(), c.before != c.after ? 1u : 0u);
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"card1/relay3/set", "ON", 0x00, {CardAction::switchOn, 1, 0x04}, 0x04},
        CommandCase{"card1/relay3/set", "OFF", 0x05, {CardAction::switchOff, 1, 0x04}, 0x01},
        CommandCase{"card1/relay8/set", "TOGGLE", 0x80, {CardAction::toggleOnce, 1, 0x80}, 0x00},
        CommandCase{"card1/relay1/set",
                    R"({"state": "ON", "id": "a"})",
                    0x00,
                    {CardAction::switchOn, 1, 0x01},
                    0x01},
        CommandCase{"card1/relay1/set", "ON", 0x01, {CardAction::switchOn, 1, 0x01}, 0x01},
        CommandCase{"card1/set", R"({"relays": 9})", 0xF0, {CardAction::setRelays, 1, 9}, 9},
        CommandCase{"card1/set", R"({"relays": 0})", 0xFF, {CardAction::setRelays, 1, 0}, 0},
        CommandCase{"card1/set", R"({"on": [1, 2, 2]})", 0x00, {CardAction::switchOn, 1, 3}, 3},
        CommandCase{"card1/set", R"({"off": [8]})", 0xFF, {CardAction::switchOff, 1, 0x80}, 0x7F},
        CommandCase{"card1/set",
                    R"({"toggle": [1, 8], "id": "t"})",
                    0x01,
                    {CardAction::toggleOnce, 1, 0x81},
                    0x80},
        CommandCase{"card1/get", "", 0x42, {CardAction::readRelays, 1, 0}, 0x42},
        CommandCase{"card1/get", R"({"id": "g"})", 0x42, {CardAction::readRelays, 1, 0}, 0x42}),
    CaseName());

TEST_F(BridgeTest, ACommandOnTheOtherCardGoesToIt) {
  start();
  mark();
  send("card2/relay2/set", "ON");
  ASSERT_EQ(ring.log.size(), 1u);
  EXPECT_EQ(ring.log[0], (CardRequest{CardAction::switchOn, 2, 0x02}));
  EXPECT_EQ(last(kBase + "card2/relay2"), "ON");
  EXPECT_TRUE(on(kBase + "card1/relay2").empty());
}

// --- bad input ------------------------------------------------------------------------------

struct BadCase {
  const char* levels;
  std::string payload;
  const char* error;  // part of the error given
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.levels << " " << c.error; }

class BadInput : public BridgeTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, IsAnErrorAndNothingMore) {
  const BadCase& c = GetParam();
  start();
  mark();
  send(c.levels, c.payload);
  send(c.levels, c.payload, false, "reply/bad", std::string("\0\1", 2));
  EXPECT_TRUE(ring.log.empty());
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].find(R"("event":"error")"), std::string::npos);
  EXPECT_NE(evs[0].find(c.error), std::string::npos) << evs[0];
  const auto replies = on("reply/bad");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].correlationData, std::string("\0\1", 2));
  EXPECT_EQ(replies[0].payload.rfind(R"({"status":"error","error":")", 0), 0u);
  EXPECT_NE(replies[0].payload.find(c.error), std::string::npos) << replies[0].payload;
  // The bridge goes on.
  mark();
  send("card1/relay1/set", "ON");
  EXPECT_EQ(ring.log.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        BadCase{"card3/relay1/set", "ON", "no card 3 on the ring"},
        BadCase{"card0/relay1/set", "ON", "no such card"},
        BadCase{"card256/set", R"({"relays": 1})", "no such card"},
        BadCase{"card01/relay1/set", "ON", "no such card"},
        BadCase{"card1/relay9/set", "ON", "no such relay"},
        BadCase{"card1/relay0/set", "ON", "no such relay"},
        BadCase{"card1/relay1/set", "on", "not JSON"}, BadCase{"card1/relay1/set", "", "empty"},
        BadCase{"card1/relay1/set", R"({})", "\\\"state\\\" is missing"},
        BadCase{"card1/relay1/set", R"({"state": "on"})", "\\\"state\\\" is not"},
        BadCase{"card1/relay1/set", R"({"state": 1})", "\\\"state\\\" is not"},
        BadCase{"card1/relay1/set", R"({"state": "ON", "for": -1})", "\\\"for\\\""},
        BadCase{"card1/relay1/set", R"({"state": "ON", "for": 0})", "\\\"for\\\""},
        BadCase{"card1/relay1/set", R"({"state": "ON", "for": "2"})", "\\\"for\\\""},
        BadCase{"card1/relay1/set", R"({"state": "ON", "for": 86401})", "\\\"for\\\""},
        BadCase{"card1/relay1/set", R"({"state": "ON", "lamp": 1})", "unexpected key"},
        BadCase{"card1/relay1/set", R"(["ON"])", "not a JSON object"},
        BadCase{"card1/relay1/set", R"({"state": "ON", "id": 7})", "\\\"id\\\" is not a string"},
        BadCase{"card1/relay1/set", R"({"state": "ON", "id": ")" + std::string(129, 'x') + "\"}",
                "\\\"id\\\" is 1 to 128"},
        BadCase{"card1/set", R"({"relays": 256})", "0 to 255"},
        BadCase{"card1/set", R"({"relays": -1})", "0 to 255"},
        BadCase{"card1/set", R"({"relays": 1.5})", "0 to 255"},
        BadCase{"card1/set", R"({"relays": "9"})", "0 to 255"},
        BadCase{"card1/set", R"({"on": []})", "not a list of relays"},
        BadCase{"card1/set", R"({"on": 1})", "not a list of relays"},
        BadCase{"card1/set", R"({"on": [9]})", "not a relay 1 to 8"},
        BadCase{"card1/set", R"({"on": [1.0]})", "not a relay 1 to 8"},
        BadCase{"card1/set", R"({"on": [1], "off": [2]})", "exactly one"},
        BadCase{"card1/set", R"({"switch": [1]})", "unexpected key"},
        BadCase{"card1/set", "{\"relays\": 1", "not JSON"},
        BadCase{"card1/set", "\xff\xfe\x00\x01", "not JSON"},
        BadCase{"card1/set", "{\"relays\": 1, \"id\": \"\xff\"}", "not JSON"},
        BadCase{"card1/set", std::string("{\"off\": [1]}\0{\"on\": [2]}", 24), "zero byte"},
        BadCase{"card1/relay1/set", std::string("{\"state\": \"ON\"}\0", 16), "zero byte"},
        BadCase{"card1/relay1/set", std::string("ON\0", 3), "zero byte"},
        BadCase{"card1/set", std::string(2000, ' '), "too long"},
        BadCase{"card1/get", "now", "not JSON"},
        BadCase{"card1/relay1/set/now", "ON", "not a topic of this bridge"},
        BadCase{"card1/set/x", "ON", "not a topic of this bridge"},
        BadCase{"card1/relay1/get", "", "not a command topic"},
        BadCase{"bridge/request/reboot", "", "not a topic of this bridge"},
        BadCase{"bridge/request/poll", "x", "not JSON"},
        BadCase{"lamp", "ON", "not a topic of this bridge"}),
    CaseName());

TEST_F(BridgeTest, OwnTopicsComingBackAreNotCommands) {
  start();
  mark();
  for (const char* levels : {"card1", "card1/relay1", "card1/availability", "bridge/state",
                             "bridge/info", "bridge/event"})
    send(levels, "ON");
  EXPECT_TRUE(ring.log.empty());
  EXPECT_TRUE(seen.empty());
}

TEST_F(BridgeTest, RetainedCommandsAreNeverCarriedOut) {
  start();
  mark();
  send("card1/relay1/set", "ON", true);
  send("card1/set", R"({"relays": 255})", true, "reply/r", "c");
  send("bridge/request/rescan", "{}", true);
  EXPECT_TRUE(ring.log.empty());
  EXPECT_EQ(events().size(), 2u);
  ASSERT_EQ(on("reply/r").size(), 1u);
  EXPECT_NE(on("reply/r")[0].payload.find("retained"), std::string::npos);
}

// --- replies and ids ----------------------------------------------------------------------

TEST_F(BridgeTest, ARepeatedIdIsAnsweredAgainAndNotDoneAgain) {
  start();
  mark();
  send("card1/relay1/set", R"({"state": "TOGGLE", "id": "x1"})", false, "r/1", "a");
  send("card1/relay1/set", R"({"state": "TOGGLE", "id": "x1"})", false, "r/2", "b");
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(ring.cards[0].relays, 0x01);
  ASSERT_EQ(on("r/2").size(), 1u);
  EXPECT_EQ(on("r/1")[0].payload, on("r/2")[0].payload);
  EXPECT_EQ(on("r/2")[0].correlationData, "b");
  // Ten minutes on, the id is free again.
  clock.ms += kDedupeMs;
  send("card1/relay1/set", R"({"state": "TOGGLE", "id": "x1"})", false, "r/3", "c");
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(ring.cards[0].relays, 0x00);
}

TEST_F(BridgeTest, ARepeatWhileTheFirstWaitsGetsTheFirstsAnswer) {
  start();
  mark();
  ring.costMs = 100;
  // Both arrive before anything is run: the daemon's loop takes messages in a batch.
  bridge.receive(Message{kBase + "card1/relay2/set", "ON", false, "", ""});
  bridge.receive(
      Message{kBase + "card1/relay1/set", R"({"state":"TOGGLE","id":"y"})", false, "r/a", "1"});
  bridge.receive(
      Message{kBase + "card1/relay1/set", R"({"state":"TOGGLE","id":"y"})", false, "r/b", "2"});
  settle();
  EXPECT_EQ(writes().size(), 2u);
  ASSERT_EQ(on("r/a").size(), 1u);
  ASSERT_EQ(on("r/b").size(), 1u);
  EXPECT_EQ(on("r/a")[0].payload, on("r/b")[0].payload);
  EXPECT_NE(on("r/b")[0].payload.find(R"("relays":3)"), std::string::npos);
}

TEST_F(BridgeTest, AnUnconfirmedCommandIsAnErrorAndTheCardIsReadBeforeAnyState) {
  start();
  mark();
  ring.loseAnswers = 1;  // the card switches, but its answer never comes
  send("card1/relay5/set", "ON", false, "r/x", "");
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::readRelays, 1, 0}));
  ASSERT_EQ(on("r/x").size(), 1u);
  EXPECT_NE(on("r/x")[0].payload.find("card 1 did not confirm"), std::string::npos);
  // The state that goes out is the one read back, after the error.
  EXPECT_EQ(last(kBase + "card1/relay5"), "ON");
  EXPECT_EQ(seen.front().topic, "r/x");
  wait(5000);
  EXPECT_NE(last(kBase + "bridge/info").find(R"("errors":1)"), std::string::npos);
}

TEST_F(BridgeTest, AFailedReadSetsTheRingUpAgain) {
  start();
  mark();
  ring.loseAnswers = 2;
  send("card2/relay1/set", "ON");
  ASSERT_EQ(ring.log.size(), 4u);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::readRelays, 2, 0}));
  EXPECT_EQ(ring.log[2].action, CardAction::setUpRing);
  EXPECT_EQ(ring.log[3], (CardRequest{CardAction::readRelays, 0, 0}));
  EXPECT_EQ(last(kBase + "card2/relay1"), "ON");
  EXPECT_EQ(last(kBase + "card2/availability"), "online");
}

// --- pulses -------------------------------------------------------------------------------

TEST_F(BridgeTest, APulseEndsOnTime) {
  start();
  mark();
  send("card1/relay2/set", R"({"state": "ON", "for": 1.5})", false, "r/p", "");
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (CardRequest{CardAction::pulseOn, 1, 0x02}));
  EXPECT_EQ(last(kBase + "card1/relay2"), "ON");
  ASSERT_EQ(on("r/p").size(), 1u);
  const std::int64_t started = clock.ms;
  wait(1000);  // bridge/stats, held back for a second
  EXPECT_EQ(bridge.nextDeadline(), started + 1500);
  wait(499);
  EXPECT_EQ(writes().size(), 1u);
  wait(1);
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::pulseOff, 1, 0x02}));
  EXPECT_EQ(last(kBase + "card1/relay2"), "OFF");
}

TEST_F(BridgeTest, APulsesEndGoesAheadOfEverythingQueued) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 0.25})");
  mark();
  ring.costMs = 100;
  for (int i = 0; i < 5; ++i)
    bridge.receive(Message{kBase + "card2/relay3/set", "TOGGLE", false, "", ""});
  const std::int64_t due = clock.ms + 250 - 0;
  // The loop runs the first queued action, and meets the deadline as soon as it is back.
  settle();
  wait(1000);
  const auto w = writes();
  ASSERT_EQ(w.size(), 6u);
  const auto end = std::find(w.begin(), w.end(), CardRequest{CardAction::pulseOff, 1, 0x01});
  ASSERT_NE(end, w.end());
  // Each action takes 100 ms: the end comes right after the action that was out at its time.
  EXPECT_LE(end - w.begin(), 3);
  EXPECT_GE(clock.ms, due);
}

TEST_F(BridgeTest, AnOffPulseEndsOn) {
  ring.cards[0].relays = 0x08;
  start();
  mark();
  send("card1/relay4/set", R"({"state": "OFF", "for": 2})");
  wait(2000);
  const auto w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (CardRequest{CardAction::switchOff, 1, 0x08}));
  EXPECT_EQ(w[1], (CardRequest{CardAction::switchOn, 1, 0x08}));
}

TEST_F(BridgeTest, AToggledPulseGoesToTheOppositeAndBack) {
  ring.cards[0].relays = 0x01;
  start();
  mark();
  send("card1/relay1/set", R"({"state": "TOGGLE", "for": 1})");
  send("card1/relay2/set", R"({"state": "TOGGLE", "for": 1})");
  wait(1000);
  const auto w = writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], (CardRequest{CardAction::switchOff, 1, 0x01}));
  EXPECT_EQ(w[1], (CardRequest{CardAction::pulseOn, 1, 0x02}));
  EXPECT_EQ(ring.cards[0].relays, 0x01);
}

TEST_F(BridgeTest, ALaterCommandTakesTheRelayOverFromAPulse) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 1})");
  send("card1/relay1/set", "ON");
  mark();
  wait(5000);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ring.cards[0].relays, 0x01);
}

TEST_F(BridgeTest, StopEndsRunningPulsesBeforeOffline) {
  ring.cards[1].relays = 0x10;
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 60})");
  send("card1/relay2/set", R"({"state": "ON", "for": 30})");
  send("card2/relay5/set", R"({"state": "OFF", "for": 30})");
  mark();
  bridge.stop();
  settle();
  EXPECT_TRUE(bridge.finished());
  const auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (CardRequest{CardAction::pulseOff, 1, 0x03}));
  EXPECT_EQ(ring.cards[0].relays, 0);
  // The off pulse's end would switch on: it stays off.
  EXPECT_EQ(ring.cards[1].relays, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().topic, kBase + "bridge/state");
  EXPECT_EQ(seen.back().payload, "offline");
  EXPECT_TRUE(seen.back().retain);
  EXPECT_EQ(bridge.nextDeadline(), std::nullopt);
}

TEST_F(BridgeTest, StopTriesAPulsesEndAgainAndRefusesNewCommands) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 60})");
  mark();
  ring.loseAnswers = 1;
  bridge.stop();
  settle();
  send("card1/relay2/set", "ON", false, "r/late", "");
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(ring.cards[0].relays, 0);
  ASSERT_EQ(on("r/late").size(), 1u);
  EXPECT_NE(on("r/late")[0].payload.find("stopping"), std::string::npos);
}

TEST_F(BridgeTest, StopWithoutPulsesSaysOfflineAtOnce) {
  start();
  mark();
  bridge.stop();
  settle();
  EXPECT_TRUE(ring.log.empty());
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(last(kBase + "bridge/state"), "offline");
}

// --- polls, power cuts, cards coming and going ----------------------------------------------

TEST_F(BridgeTest, PollsPublishChangesMadeBehindTheBridgeOnly) {
  start();
  mark();
  wait(5000);
  ASSERT_EQ(ring.log.size(), 1u);
  EXPECT_EQ(ring.log[0], (CardRequest{CardAction::readRelays, 0, 0}));
  for (const Publication& p : seen) EXPECT_EQ(p.topic, kBase + "bridge/stats");
  ring.cards[1].relays = 0x21;
  wait(5000);
  EXPECT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(last(kBase + "card2/relay1"), "ON");
  EXPECT_EQ(last(kBase + "card2/relay6"), "ON");
  EXPECT_TRUE(on(kBase + "card2/relay2").empty());
  EXPECT_TRUE(writes().empty());
}

TEST_F(BridgeTest, ACardThatKeepsOutOfBroadcastsIsReadOnItsOwn) {
  ring.cards[1].broadcasts = false;
  ring.cards[1].relays = 0x80;
  start();
  ASSERT_EQ(ring.log.size(), 3u);
  EXPECT_EQ(ring.log[2], (CardRequest{CardAction::readRelays, 2, 0}));
  EXPECT_EQ(last(kBase + "card2/relay8"), "ON");
}

TEST_F(BridgeTest, APowerCutIsFoundAndWhatIsGoesOutWithinTwoPolls) {
  ring.cards[0].relays = 0xFF;
  start();
  mark();
  ring.powerCut();
  wait(10000);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(last(kBase + "card1"), R"({"card": 1, "relays": 0, "on": []})");
  EXPECT_EQ(last(kBase + "card1/relay8"), "OFF");
  EXPECT_TRUE(on(kBase + "card1/availability").empty());
  bool setUp = false;
  for (const CardRequest& r : ring.log) setUp |= r.action == CardAction::setUpRing;
  EXPECT_TRUE(setUp);
}

TEST_F(BridgeTest, ARingWithoutPowerIsSetUpAgainUntilItAnswers) {
  start();
  mark();
  ring.silent = true;
  wait(5000);
  EXPECT_EQ(last(kBase + "card1/availability"), "offline");
  EXPECT_EQ(last(kBase + "card2/availability"), "offline");
  send("card1/relay1/set", "ON", false, "r/s", "");
  ASSERT_EQ(on("r/s").size(), 1u);
  EXPECT_NE(on("r/s")[0].payload.find("does not answer"), std::string::npos);
  // The discovery of the silent cards stays: they did not leave, they went quiet.
  for (const Publication& p : seen) EXPECT_FALSE(p.payload.empty()) << p.topic;
  ring.silent = false;
  ring.powerCut();
  wait(5000);
  EXPECT_EQ(last(kBase + "card1/availability"), "online");
  EXPECT_EQ(last(kBase + "card1/relay1"), "OFF");
  EXPECT_TRUE(writes().empty());
}

TEST_F(BridgeTest, ACardThatJoinsIsFoundAtARescan) {
  start();
  mark();
  ring.cards.push_back({});
  ring.cards.back().firmware = 12;
  send("bridge/request/rescan", R"({"id": "s"})", false, "r/s", "");
  EXPECT_EQ(on("homeassistant/device/schaltix_bench_c3/config").size(), 1u);
  EXPECT_NE(last("homeassistant/device/schaltix_bench_c3/config").find(R"("sw_version":"12")"),
            std::string::npos);
  EXPECT_EQ(last(kBase + "card3/relay8"), "OFF");
  EXPECT_EQ(last(kBase + "card3/availability"), "online");
  ASSERT_EQ(on("r/s").size(), 1u);
  EXPECT_EQ(on("r/s")[0].payload, R"({"status":"ok","cards":3,"id":"s"})");
  EXPECT_NE(events().front().find(R"("event":"card_joined","card":3)"), std::string::npos);
  EXPECT_TRUE(on("homeassistant/device/schaltix_bench_c1/config").empty());
}

// Home Assistant would drop the entities with the names, areas and automations people gave
// them: a card that left keeps them, and goes offline, until someone asks for its removal.
TEST_F(BridgeTest, ACardThatLeavesKeepsItsEntitiesUntilItIsRemoved) {
  ring.cards.resize(3);
  start();
  mark();
  ring.cards.pop_back();
  ring.cards[1].broadcasts = false;  // so that the poll misses card 2 and reads it alone
  ring.cards.back().addressed = true;
  wait(5000);
  // The broadcast came back with card 1 alone; card 3 no longer answers, the setup finds two.
  for (const Publication& p : seen) EXPECT_FALSE(p.payload.empty()) << p.topic;
  EXPECT_EQ(last(kBase + "card3/availability"), "offline");
  EXPECT_TRUE(on("homeassistant/device/schaltix_bench_c2/config").empty());
  send("card3/relay1/set", "ON", false, "r/3", "");
  EXPECT_NE(on("r/3")[0].payload.find("no card 3 on the ring"), std::string::npos);

  send("bridge/request/remove", R"({"card": 1})", false, "r/1", "");
  EXPECT_NE(last("r/1").find("card 1 is on the ring"), std::string::npos) << last("r/1");
  send("bridge/request/remove", R"({"card": 9})", false, "r/9", "");
  EXPECT_NE(last("r/9").find("no card 9 is known"), std::string::npos) << last("r/9");
  mark();
  send("bridge/request/remove", R"({"card": 3, "id": "rm"})", false, "r/rm", "q");
  EXPECT_TRUE(ring.log.empty());
  ASSERT_EQ(on("r/rm").size(), 1u);
  EXPECT_EQ(on("r/rm")[0].payload, R"({"status":"ok","cards":2,"id":"rm"})");
  std::vector<std::string> cleared;
  for (int relay = 1; relay <= 8; ++relay) {
    cleared.push_back("homeassistant/switch/schaltix_bench_c3_r" + std::to_string(relay) +
                      "/config");
    cleared.push_back(kBase + "card3/relay" + std::to_string(relay));
  }
  cleared.push_back("homeassistant/device/schaltix_bench_c3/config");
  for (const char* level : {"card3", "card3/availability", "card3/info", "card3/stats"})
    cleared.push_back(kBase + level);
  for (const std::string& topic : cleared) {
    const auto found = on(topic);
    ASSERT_EQ(found.size(), 1u) << topic;
    EXPECT_EQ(found[0].payload, "") << topic;
    EXPECT_TRUE(found[0].retain) << topic;
  }
  // Gone for good: a second removal is an error, and a later poll brings nothing of it back.
  send("bridge/request/remove", R"({"card": 3})", false, "r/again", "");
  EXPECT_NE(last("r/again").find("no card 3 is known"), std::string::npos);
  mark();
  wait(10000);
  for (const Publication& p : seen) EXPECT_EQ(p.topic.find("card3"), std::string::npos) << p.topic;
}

TEST_F(BridgeTest, APulseOnACardThatLeavesIsDroppedWithAnEvent) {
  ring.cards.resize(3);
  start();
  send("card3/relay2/set", R"({"state": "ON", "for": 60})");
  mark();
  ring.cards.pop_back();
  send("bridge/request/rescan", "");
  wait(60000);
  EXPECT_TRUE(writes().empty());
  bool told = false;
  for (const std::string& e : events())
    told |= e.find("the card left the ring") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(BridgeTest, APollRequestReadsNowAndAnswers) {
  start();
  mark();
  ring.cards[0].relays = 0x02;
  send("bridge/request/poll", "", false, "r/p", "z");
  EXPECT_EQ(ring.log.size(), 1u);
  EXPECT_EQ(last(kBase + "card1/relay2"), "ON");
  ASSERT_EQ(on("r/p").size(), 1u);
  EXPECT_EQ(on("r/p")[0].payload, R"({"status":"ok","cards":2})");
}

// --- the line -----------------------------------------------------------------------------

TEST_F(BridgeTest, ALostLineTakesEveryCardOfflineAndItsReturnSwitchesNothing) {
  ring.cards[0].relays = 0x03;
  start();
  send("card1/relay8/set", R"({"state": "ON", "for": 10})");
  mark();
  ring.lineDown = true;
  send("card1/relay4/set", "ON", false, "r/1", "");
  EXPECT_EQ(last(kBase + "card1/availability"), "offline");
  EXPECT_EQ(last(kBase + "card2/availability"), "offline");
  EXPECT_EQ(last(kBase + "bridge/state"), "(none)");
  EXPECT_NE(last(kBase + "bridge/info").find(R"("line":"disconnected")"), std::string::npos);
  EXPECT_NE(on("r/1")[0].payload.find("line"), std::string::npos);
  send("card1/relay4/set", "ON", false, "r/2", "");
  EXPECT_NE(on("r/2")[0].payload.find("the line to the cards is down"), std::string::npos);
  wait(30000);
  EXPECT_EQ(ring.log.size(), 1u);  // the one that found the line gone; nothing more tried
  ring.lineDown = false;
  mark();
  bridge.portOpened();
  settle();
  // The setup and a read; then the one write a line's return may bring: the end of the pulse
  // someone asked for, late, since the card still holds it on.
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (CardRequest{CardAction::pulseOff, 1, 0x80}));
  EXPECT_EQ(ring.log.size(), 3u);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::readRelays, 0, 0}));
  EXPECT_EQ(last(kBase + "card1/availability"), "online");
  EXPECT_NE(last(kBase + "bridge/info").find(R"("line":"connected")"), std::string::npos);
  EXPECT_EQ(last(kBase + "card1/relay8"), "OFF");
  EXPECT_EQ(ring.cards[0].relays, 0x03);
}

TEST_F(BridgeTest, APortLostBetweenActionsFailsWhatWaits) {
  start();
  mark();
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "r/q", ""});
  // The daemon sees the hang-up before it runs the action.
  bridge.portLost("POLLHUP");
  settle();
  EXPECT_TRUE(ring.log.empty());
  ASSERT_EQ(on("r/q").size(), 1u);
  EXPECT_NE(on("r/q")[0].payload.find("lost"), std::string::npos);
}

TEST_F(BridgeTest, ABurstIsCarriedOutInOrderWithOneReplyEach) {
  start();
  mark();
  for (int i = 0; i < 300; ++i)
    bridge.receive(Message{kBase + "card1/relay" + std::to_string(i % 8 + 1) + "/set",
                           i % 16 < 8 ? "ON" : "OFF", false, "r/burst", std::to_string(i)});
  settle();
  // Each reply says what one command at a time would have left, though the card was set once.
  ASSERT_EQ(on("r/burst").size(), 300u);
  std::uint8_t state = 0;
  for (int i = 0; i < 300; ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << (i % 8));
    state = i % 16 < 8 ? (state | bit) : (state & ~bit);
    EXPECT_EQ(on("r/burst")[i].correlationData, std::to_string(i));
    EXPECT_EQ(on("r/burst")[i].payload.rfind(
                  R"({"status":"ok","card":1,"relays":)" + std::to_string(state) + ",", 0),
              0u)
        << i << " " << on("r/burst")[i].payload;
  }
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes().back(), (CardRequest{CardAction::setRelays, 1, 0xF0}));
  EXPECT_EQ(ring.cards[0].relays, 0xF0);
  EXPECT_EQ(last(kBase + "card1"), R"({"card": 1, "relays": 240, "on": [5, 6, 7, 8]})");
}

TEST_F(BridgeTest, OnlyOnOffAndSetOfOneCardAreMerged) {
  ring.cards[0].relays = 0x10;
  start();
  mark();
  // The first goes out at once; the others queue behind it.
  for (const char* c : {"card1/relay1/set ON", "card1/relay2/set ON", "card1/relay3/set ON",
                        "card1/relay2/set TOGGLE", "card1/relay4/set ON", "card1/relay5/set OFF",
                        "card2/relay3/set ON", "card1/relay6/set ON"}) {
    const std::string line = c;
    const std::size_t space = line.find(' ');
    bridge.receive(Message{kBase + line.substr(0, space), line.substr(space + 1), false, "", ""});
  }
  settle();
  const auto w = writes();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], (CardRequest{CardAction::switchOn, 1, 0x01}));
  EXPECT_EQ(w[1], (CardRequest{CardAction::setRelays, 1, 0x17}));
  EXPECT_EQ(w[2], (CardRequest{CardAction::toggleOnce, 1, 0x02}));
  EXPECT_EQ(w[3], (CardRequest{CardAction::setRelays, 1, 0x0D}));
  EXPECT_EQ(w[4], (CardRequest{CardAction::switchOn, 2, 0x04}));
  EXPECT_EQ(w[5], (CardRequest{CardAction::switchOn, 1, 0x20}));
  EXPECT_EQ(ring.cards[0].relays, 0x2D);
}

TEST_F(BridgeTest, AMergedFrameThatGoesUnconfirmedFailsEveryCommandInIt) {
  start();
  mark();
  ring.costMs = 10;
  for (int relay = 1; relay <= 4; ++relay)
    bridge.receive(Message{kBase + "card1/relay" + std::to_string(relay) + "/set", "ON", false,
                           "r/m", std::to_string(relay)});
  ring.loseAnswers = 0;
  // The first goes alone; the other three are merged, and their frame's answer is lost.
  const auto first = bridge.nextRequest();
  ASSERT_TRUE(first);
  bridge.cardDone(ring.run(*first));
  ring.loseAnswers = 1;
  settle();
  const auto replies = on("r/m");
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_NE(replies[0].payload.find(R"("status":"ok")"), std::string::npos);
  for (int i = 1; i < 4; ++i)
    EXPECT_NE(replies[i].payload.find("did not confirm"), std::string::npos) << replies[i].payload;
  // The card was read before anything went out, and what it holds is what is published.
  EXPECT_EQ(last(kBase + "card1"), R"({"card": 1, "relays": 15, "on": [1, 2, 3, 4]})");
}

// --- option bytes ---------------------------------------------------------------------------

// A local request of schaltixctl's, as the daemon's socket hands it over.
class OptionsTest : public BridgeTest {
 protected:
  void local(CardAction action, std::uint8_t card, std::uint8_t byte = 0) {
    LocalRequest r;
    r.token = 7;
    r.action = action;
    r.card = card;
    r.relays = byte;
    bridge.receiveLocal(r);
    settle();
  }

  // The option byte card<N>/info says last; none when it leaves it out.
  std::optional<int> options(int card) const {
    const auto info = nlohmann::json::parse(last(kBase + "card" + std::to_string(card) + "/info"));
    if (!info.contains("options")) return std::nullopt;
    return info["options"].get<int>();
  }

  int optionFrames() const {
    return static_cast<int>(std::count_if(ring.log.begin(), ring.log.end(), [](const auto& r) {
      return r.action == CardAction::readOptions || r.action == CardAction::setOptions;
    }));
  }
};

TEST_F(OptionsTest, NoneIsReadForCardInfoAtStartOrWhenLineAndBrokerComeBack) {
  start();
  bridge.brokerLost();
  bridge.brokerConnected("5");
  bridge.portLost("POLLHUP");
  bridge.portOpened();
  wait(10000);
  EXPECT_EQ(optionFrames(), 0);
  EXPECT_EQ(options(1), std::nullopt) << last(kBase + "card1/info");
  EXPECT_EQ(options(2), std::nullopt);
}

TEST_F(OptionsTest, AByteWrittenGoesOutInCardInfoAsTheCardReadsItBack) {
  start();
  mark();
  local(CardAction::setOptions, 2, 0x03);
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[1].action, CardAction::readOptions);
  EXPECT_EQ(ring.log[1].card, 2);
  const auto info = on(kBase + "card2/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].retain);
  EXPECT_EQ(info[0].payload,
            R"({"card":2,"name":"bench card 2","firmware":11,"options":3,"relays":["Relay 1",)"
            R"("Relay 2","Relay 3","Relay 4","Relay 5","Relay 6","Relay 7","Relay 8"]})");
  EXPECT_TRUE(on(kBase + "card1/info").empty());
  // Read again, the same: nothing new goes out. Changed behind the bridge: the read says so.
  local(CardAction::readOptions, 2);
  wait(10000);
  EXPECT_EQ(on(kBase + "card2/info").size(), 1u);
  ring.cards[1].options = 0x00;
  local(CardAction::readOptions, 2);
  EXPECT_EQ(on(kBase + "card2/info").size(), 2u);
  EXPECT_EQ(options(2), 0);
}

TEST_F(OptionsTest, ABroadcastReadGivesEachCardThatAnsweredItsOwn) {
  ring.cards[1].options = 0x05;
  start();
  local(CardAction::readOptions, 0);
  EXPECT_EQ(options(1), 1);
  EXPECT_EQ(options(2), 5);
}

struct UnconfirmedCase {
  const char* name;
  CardAction action;
  std::optional<int> after;  // what card1/info says once the answer is lost
};

void PrintTo(const UnconfirmedCase& c, std::ostream* os) { *os << c.name; }

class AnUnconfirmedOptionsAnswer : public OptionsTest,
                                   public ::testing::WithParamInterface<UnconfirmedCase> {};

// A read that goes unanswered leaves the byte as it was; a write may have been taken.
TEST_P(AnUnconfirmedOptionsAnswer, LeavesCardInfoSayingOnlyWhatIsKnown) {
  ring.cards[0].options = 0x02;
  start();
  local(CardAction::readOptions, 1);
  ASSERT_EQ(options(1), 2);
  const std::size_t before = on(kBase + "card1/info").size();
  ring.loseAnswers = 1;
  local(GetParam().action, 1, 0x01);
  EXPECT_EQ(options(1), GetParam().after) << last(kBase + "card1/info");
  EXPECT_EQ(on(kBase + "card1/info").size(), before + (GetParam().after == 2 ? 0u : 1u));
}

INSTANTIATE_TEST_SUITE_P(Table, AnUnconfirmedOptionsAnswer,
                         ::testing::Values(UnconfirmedCase{"read", CardAction::readOptions, 2},
                                           UnconfirmedCase{"write", CardAction::setOptions,
                                                           std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// What may have put another byte in card 2, or another card in its place.
enum class Change { replacedWhileSilent, replacedAlike, powerCut, left, lineLent };

struct ForgetCase {
  const char* name;
  Change change;
};

void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class TheOptionByteIsForgotten : public OptionsTest,
                                 public ::testing::WithParamInterface<ForgetCase> {
 protected:
  void happen(Change change) {
    switch (change) {
      case Change::replacedWhileSilent:
        ring.silent = true;
        wait(5000);
        ring.silent = false;
        ring.cards[1] = FakeRing::Card{};
        ring.cards[1].firmware = 12;
        wait(5000);
        break;
      case Change::replacedAlike:
        bridge.portLost("POLLHUP");
        ring.cards[1] = FakeRing::Card{};
        bridge.portOpened();
        break;
      case Change::powerCut:
        ring.powerCut();
        wait(10000);
        break;
      case Change::left:
        ring.cards.resize(1);
        send("bridge/request/rescan", "{}");
        break;
      case Change::lineLent:
        bridge.lendLine();
        ring.cards[1].options = 0x00;
        bridge.lineReturned();
        break;
    }
    settle();
  }
};

// card2/info is left without a byte, and the bridge does not read it to find out.
TEST_P(TheOptionByteIsForgotten, WhenTheCardMayNotHoldItAnyMore) {
  ring.cards.resize(3);
  start();
  local(CardAction::setOptions, 2, 0x03);
  ASSERT_EQ(options(2), 3);
  mark();
  happen(GetParam().change);
  EXPECT_EQ(options(2), std::nullopt) << last(kBase + "card2/info");
  EXPECT_EQ(on(kBase + "card2/info").size(), 1u);
  EXPECT_EQ(optionFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TheOptionByteIsForgotten,
    ::testing::Values(ForgetCase{"replaced_while_the_ring_was_silent", Change::replacedWhileSilent},
                      ForgetCase{"replaced_by_one_of_the_same_firmware", Change::replacedAlike},
                      ForgetCase{"power_cut", Change::powerCut},
                      ForgetCase{"left_the_ring", Change::left},
                      ForgetCase{"line_lent_to_another_run", Change::lineLent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace schaltix::bridge
