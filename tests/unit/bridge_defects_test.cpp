// The bridge's promises where they were once broken: stops in every order of events, ids,
// pulses across a line loss or under an action that reached no card, bounds under a flood,
// response topics, overwritten states, and the topics of its own figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/discovery.h"
#include "bridge_fixture.h"

namespace schaltix::bridge {
namespace {

using namespace schaltix::bridge::testing;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- a stop at any moment -----------------------------------------------------------------

class StopTest : public BridgeTest {
 protected:
  // Nothing after "offline", and "offline" is there.
  void expectOfflineLast() {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().topic, kBase + "bridge/state");
    EXPECT_EQ(seen.back().payload, "offline");
    EXPECT_TRUE(bridge.finished());
  }
};

TEST_F(StopTest, WhileAPulsesOnStepIsOutItsEndGoesOutBeforeOffline) {
  start();
  mark();
  bridge.receive(
      Message{kBase + "card1/relay3/set", R"({"state": "ON", "for": 60})", false, "r/p", ""});
  const auto request = bridge.nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->action, CardAction::pulseOn);
  bridge.stop();  // SIGTERM seen while the loop runs the pulse
  bridge.cardDone(ring.run(*request));
  settle();
  expectOfflineLast();
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::pulseOff, 1, 0x04}));
  EXPECT_EQ(ring.cards[0].relays, 0);
  EXPECT_EQ(on("r/p").size(), 1u);
}

TEST_F(StopTest, APulsePickedButNotRunIsRefusedAndNothingSwitches) {
  start();
  mark();
  bridge.receive(Message{kBase + "card1/relay3/set", R"({"state": "ON", "for": 60, "id": "k"})",
                         false, "r/p", ""});
  ASSERT_TRUE(bridge.hasRequest());
  bridge.stop();
  settle();
  expectOfflineLast();
  EXPECT_TRUE(writes().empty());
  ASSERT_EQ(on("r/p").size(), 1u);
  EXPECT_TRUE(contains(on("r/p")[0].payload, "stopping"));
}

// The command would have taken the relay over from the pulse; refused, it takes nothing over.
TEST_F(StopTest, ACommandPickedButNotRunLeavesThePulsesEndToCome) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 60})");
  mark();
  bridge.receive(Message{kBase + "card1/set", R"({"on": [1]})", false, "r/c", ""});
  ASSERT_TRUE(bridge.hasRequest());
  bridge.stop();
  settle();
  expectOfflineLast();
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (CardRequest{CardAction::pulseOff, 1, 0x01}));
  EXPECT_EQ(ring.cards[0].relays, 0);
  EXPECT_TRUE(contains(last("r/c"), "stopping"));
}

TEST_F(StopTest, WithAQueuedPulseBehindARunningCommandOnlyTheRunningOneIsDone) {
  start();
  mark();
  bridge.receive(Message{kBase + "card2/relay1/set", "ON", false, "", ""});
  bridge.receive(
      Message{kBase + "card1/relay1/set", R"({"state": "ON", "for": 60})", false, "r/q", ""});
  const auto request = bridge.nextRequest();
  ASSERT_TRUE(request);
  bridge.stop();
  bridge.cardDone(ring.run(*request));
  settle();
  expectOfflineLast();
  EXPECT_EQ(ring.cards[0].relays, 0);
  EXPECT_EQ(ring.cards[1].relays, 0x01);  // asked for, and no pulse
  EXPECT_TRUE(contains(last("r/q"), "stopping"));
}

TEST_F(StopTest, WhileThePulsesEndIsOutItIsNotWrittenTwice) {
  start();
  send("card1/relay2/set", R"({"state": "ON", "for": 1})");
  mark();
  clock.ms += 1000;
  bridge.tick();
  const auto request = bridge.nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->action, CardAction::pulseOff);
  bridge.stop();
  bridge.cardDone(ring.run(*request));
  settle();
  expectOfflineLast();
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(ring.cards[0].relays, 0);
}

TEST_F(StopTest, WithTheLineDownThePulseIsGivenUpInWordsBeforeOffline) {
  start();
  send("card1/relay2/set", R"({"state": "ON", "for": 60})");
  mark();
  bridge.portLost("POLLHUP");
  bridge.stop();
  settle();
  expectOfflineLast();
  bool told = false;
  for (const std::string& e : events())
    told |= contains(e, R"("event":"pulse_end_failed","card":1)") && contains(e, "given up");
  EXPECT_TRUE(told);
}

TEST_F(StopTest, AfterTheLineCameBackTheRingIsSetUpBeforeThePulsesEnd) {
  start();
  send("card1/relay2/set", R"({"state": "ON", "for": 60})");
  bridge.portLost("POLLHUP");
  bridge.portOpened();
  mark();
  ASSERT_TRUE(bridge.hasRequest());  // the setup, not yet run
  bridge.stop();
  settle();
  expectOfflineLast();
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[0].action, CardAction::setUpRing);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::pulseOff, 1, 0x02}));
  EXPECT_EQ(ring.cards[0].relays, 0);
}

TEST_F(StopTest, ALineThatFailsWhileAPulseGoesOnKeepsItsEndForTheCardsRead) {
  start();
  mark();
  bridge.receive(
      Message{kBase + "card1/relay3/set", R"({"state": "ON", "for": 60})", false, "", ""});
  const auto request = bridge.nextRequest();
  ASSERT_TRUE(request);
  ring.run(*request);  // the card switched; then the line failed before its answer
  card::ActionResult failed;
  failed.outcome = card::Outcome::lineFailed;
  failed.detail = "the line hung up";
  bridge.cardDone(failed);
  bridge.portOpened();
  settle();
  bridge.stop();
  settle();
  expectOfflineLast();
  EXPECT_EQ(ring.cards[0].relays, 0);
}

// --- retained commands, and clearing them -------------------------------------------------

TEST_F(BridgeTest, ClearingARetainedCommandIsNoError) {
  start();
  mark();
  for (const char* levels : {"card1/relay1/set", "card1/set", "card1/get", "bridge/request/rescan",
                             "bridge/request/remove"})
    send(levels, "", true);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(ring.log.empty());
  send("card1/relay1/set", "ON", true);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_TRUE(contains(events()[0], "retained"));
  EXPECT_TRUE(ring.log.empty());
}

// --- what the broker denies, and which protocol it speaks ---------------------------------

TEST_F(BridgeTest, DenialsAreSaidOnceAndListedInTheInfo) {
  start();
  mark();
  bridge.subscriptionDenied("schaltix/bench/#", "not authorized");
  bridge.publicationDenied("schaltix/bench/card1", "not authorized");
  bridge.subscriptionDenied("schaltix/bench/#", "not authorized");
  settle();
  const auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0], R"({"event":"denied","detail":"subscribe schaltix/bench/#: not authorized"})");
  EXPECT_TRUE(contains(last(kBase + "bridge/info"),
                       R"("mqtt":"5","denied":["subscribe schaltix/bench/#: not authorized",)"
                       R"("publish schaltix/bench/card1: not authorized"]})"))
      << last(kBase + "bridge/info");
  // A new connection finds its own.
  bridge.brokerLost();
  bridge.brokerConnected("3.1.1");
  settle();
  EXPECT_TRUE(contains(last(kBase + "bridge/info"), R"("mqtt":"3.1.1","denied":[]})"));
}

// --- Home Assistant ------------------------------------------------------------------------

struct EntityIdCase {
  const char* id;
  const char* entity;
};

void PrintTo(const EntityIdCase& c, std::ostream* os) { *os << c.id; }

class EntityIds : public ::testing::TestWithParam<EntityIdCase> {};

TEST_P(EntityIds, AreValidEntityIds) {
  BridgeConfig config;
  config.id = GetParam().id;
  const Retained r = relayDiscovery(config, 12, 3, 11);
  EXPECT_TRUE(contains(r.payload,
                       std::string(R"("default_entity_id":"switch.)") + GetParam().entity + "\""))
      << r.payload;
  // The unique id stays as it was, so that existing entities are kept.
  EXPECT_TRUE(contains(r.payload, std::string(R"("unique_id":"schaltix_)") + GetParam().id))
      << r.payload;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntityIds,
    ::testing::Values(EntityIdCase{"lab-1", "schaltix_lab_1_c12_r3"},
                      EntityIdCase{"Bench", "schaltix_bench_c12_r3"},
                      EntityIdCase{"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                                   "schaltix_usb_ftdi_ft232r_usb_uart_a50285bi_if00_port0_c12_r3"},
                      EntityIdCase{"a--b__c..d", "schaltix_a_b_c_d_c12_r3"},
                      EntityIdCase{"-x-", "schaltix_x_c12_r3"}));

TEST(EntityObjectId, TrimsAndCollapses) {
  EXPECT_EQ(entityObjectId("__A-b__"), "a_b");
  EXPECT_EQ(entityObjectId("k\xc3\xbc"
                           "che 1"),
            "k_che_1");
  EXPECT_EQ(entityObjectId("_-_"), "");
}

TEST(BridgeSubscriptions, HomeAssistantsStatusWhateverThePrefix) {
  FakeClock clock;
  BridgeConfig config;
  config.id = "x";
  config.discoveryPrefix = "ha";
  Bridge bridge(config, clock);
  const auto filters = bridge.subscriptions();
  EXPECT_NE(std::find(filters.begin(), filters.end(), "ha/status"), filters.end());
  EXPECT_NE(std::find(filters.begin(), filters.end(), "homeassistant/status"), filters.end());
  bridge.brokerConnected("5");
  bridge.takePublications();
  bridge.receive(Message{"homeassistant/status", "online", false, "", ""});
  bool discovery = false;
  for (const Publication& p : bridge.takePublications())
    discovery |= p.topic == "ha/device/schaltix_x/config";
  EXPECT_TRUE(discovery);
}

// --- ids ------------------------------------------------------------------------------------

struct IdCase {
  const char* levels;
  const char* payload;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.levels << " " << c.payload; }

class AnIdOnAnotherCommand : public BridgeTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(AnIdOnAnotherCommand, IsRefusedInWordsAndTheFirstStands) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "id": "x"})", false, "r/1", "");
  mark();
  send(GetParam().levels, GetParam().payload, false, "r/2", "");
  EXPECT_TRUE(writes().empty());
  ASSERT_EQ(on("r/2").size(), 1u);
  EXPECT_TRUE(contains(on("r/2")[0].payload, R"(id \"x\" was used for another command)"))
      << on("r/2")[0].payload;
  EXPECT_TRUE(contains(on("r/2")[0].payload, R"("status":"error")"));
  // Without a response topic it is an error event, not nothing.
  send(GetParam().levels, GetParam().payload);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_TRUE(contains(events()[0], "was used for another command"));
  // The first command's repeat is still a repeat.
  mark();
  send("card1/relay1/set", R"({"state": "ON", "id": "x"})", false, "r/3", "");
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(contains(last("r/3"), R"("status":"ok")"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnIdOnAnotherCommand,
    ::testing::Values(IdCase{"card2/relay1/set", R"({"state": "ON", "id": "x"})"},
                      IdCase{"card1/relay2/set", R"({"state": "ON", "id": "x"})"},
                      IdCase{"card1/relay1/set", R"({"state": "OFF", "id": "x"})"},
                      IdCase{"card1/relay1/set", R"({"state": "ON", "for": 2, "id": "x"})"},
                      IdCase{"card1/set", R"({"relays": 3, "id": "x"})"},
                      IdCase{"bridge/request/poll", R"({"id": "x"})"}));

TEST_F(BridgeTest, TheSameCommandWrittenOtherwiseIsARepeat) {
  start();
  send("card1/set", R"({"on": [1, 2], "id": "w"})", false, "r/1", "");
  mark();
  send("card1/set", R"({"id": "w", "on": [2, 1]})", false, "r/2", "");
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(contains(last("r/2"), R"("status":"ok")"));
}

// --- a pulse across a short line loss -------------------------------------------------------

TEST_F(BridgeTest, AShortLineLossKeepsThePulsesEndOnTime) {
  start();
  mark();
  send("card1/relay2/set", R"({"state": "ON", "for": 5})");
  wait(1000);
  bridge.portLost("POLLHUP");
  wait(1100);
  bridge.portOpened();
  settle();
  // At the line's return: the setup and a read, nothing written.
  EXPECT_EQ(writes().size(), 1u);
  wait(2899);
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(ring.cards[0].relays, 0x02);
  wait(1);
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::pulseOff, 1, 0x02}));
  EXPECT_EQ(ring.cards[0].relays, 0);
  for (const std::string& e : events()) EXPECT_FALSE(contains(e, "pulse_cut")) << e;
}

TEST_F(BridgeTest, APulseDueWhileTheLineWasDownEndsLateWithAnEvent) {
  start();
  send("card1/relay2/set", R"({"state": "ON", "for": 1})");
  mark();
  bridge.portLost("POLLHUP");
  wait(3000);
  bridge.portOpened();
  settle();
  ASSERT_GE(ring.log.size(), 3u);
  EXPECT_EQ(ring.log[0].action, CardAction::setUpRing);
  EXPECT_EQ(ring.log[1].action, CardAction::readRelays);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (CardRequest{CardAction::pulseOff, 1, 0x02}));
  bool late = false;
  for (const std::string& e : events())
    late |= contains(e, R"("event":"pulse_end_late","card":1,"detail":"relay 2: ended 2000 ms)");
  EXPECT_TRUE(late) << (events().empty() ? "" : events().back());
}

TEST_F(BridgeTest, APulseThatAPowerCutEndedIsDroppedWithoutAWrite) {
  start();
  send("card1/relay2/set", R"({"state": "ON", "for": 1})");
  mark();
  bridge.portLost("POLLHUP");
  ring.powerCut();
  wait(3000);
  bridge.portOpened();
  settle();
  wait(10000);
  EXPECT_TRUE(writes().empty());
}

// --- a pulse's relay taken over by an action that reached no card ---------------------------

// Card 2 leaves the ring unseen and comes back before any setup notices; the action picked for
// it meanwhile reaches no card.
class Card2OffTheRing : public BridgeTest {
 protected:
  void runWithoutCard2() {
    const FakeRing::Card unplugged = ring.cards[1];
    ring.cards.pop_back();
    const auto request = bridge.nextRequest();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->card, 2);
    bridge.cardDone(ring.run(*request));
    ring.cards.push_back(unplugged);
  }
};

// The second action on relay 1 of card 2, as schaltixctl's local request or as the broker's
// command; the first is a pulse asked the same way.
struct SecondAction {
  const char* name;
  bool local;
  CardAction action;
  const char* payload;
};

void PrintTo(const SecondAction& c, std::ostream* os) { *os << c.name; }

class AnActionThatReachedNoCard : public Card2OffTheRing,
                                  public ::testing::WithParamInterface<SecondAction> {
 protected:
  // Picked, not yet run.
  void ask(CardAction action, const std::string& payload) {
    if (GetParam().local) {
      LocalRequest r;
      r.token = ++token;
      r.action = action;
      r.card = 2;
      r.relays = 0x01;
      r.pulseMs = 3000;
      bridge.receiveLocal(r);
    } else {
      bridge.receive(Message{kBase + "card2/relay1/set", payload, false, "", ""});
    }
  }

  std::uint64_t token = 0;
};

// It switched nothing: the pulse's end still switches the relay off on time.
TEST_P(AnActionThatReachedNoCard, LeavesThePulsesEndToSwitchTheRelayOff) {
  start();
  ask(CardAction::pulseOn, R"({"state": "ON", "for": 3})");
  settle();
  ASSERT_EQ(ring.cards[1].relays, 0x01);
  mark();
  ask(GetParam().action, GetParam().payload);
  runWithoutCard2();
  wait(3000);
  EXPECT_EQ(ring.cards[1].relays, 0);
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::pulseOff, 2, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnActionThatReachedNoCard,
    ::testing::Values(SecondAction{"LocalPulse", true, CardAction::pulseOn, ""},
                      SecondAction{"BrokerPulse", false, CardAction::pulseOn,
                                   R"({"state": "ON", "for": 3})"},
                      SecondAction{"LocalSet", true, CardAction::setRelays, ""},
                      SecondAction{"BrokerOn", false, CardAction::switchOn, "ON"}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier end that would switch the relay on is not kept: the later pulse took it over.
TEST_F(Card2OffTheRing, APulseThatReachedNoCardDropsAnEarlierEndThatSwitchesOn) {
  start();
  send("card2/relay1/set", "ON");
  send("card2/relay1/set", R"({"state": "OFF", "for": 3})");
  ASSERT_EQ(ring.cards[1].relays, 0);
  mark();
  bridge.receive(
      Message{kBase + "card2/relay1/set", R"({"state": "ON", "for": 3})", false, "", ""});
  runWithoutCard2();
  wait(10000);
  EXPECT_EQ(ring.cards[1].relays, 0);
  EXPECT_EQ(writes().size(), 1u);
}

// --- bounds under a flood -------------------------------------------------------------------

TEST_F(BridgeTest, ErrorEventsAreLimitedAndTheRestCounted) {
  start();
  mark();
  for (int i = 0; i < 100; ++i)
    bridge.receive(Message{kBase + "card1/relay1/set", "x", false, "", ""});
  settle();
  EXPECT_EQ(events().size(), static_cast<std::size_t>(kErrorEventsPerSecond));
  wait(1000);
  ASSERT_EQ(events().size(), static_cast<std::size_t>(kErrorEventsPerSecond) + 1);
  EXPECT_EQ(events().back(), R"({"event":"errors_left_out","count":)" +
                                 std::to_string(100 - kErrorEventsPerSecond) + "}");
  // Replies asked for are all given.
  for (int i = 0; i < 50; ++i)
    bridge.receive(Message{kBase + "card1/relay1/set", "x", false, "r/x", ""});
  settle();
  EXPECT_EQ(on("r/x").size(), 50u);
}

TEST_F(BridgeTest, WaitingCommandsAreBoundedAlsoForRingRequests) {
  start();
  mark();
  for (std::size_t i = 0; i < kMaxQueued + 5; ++i)
    bridge.receive(Message{kBase + "bridge/request/poll", "", false, "r/p", ""});
  ASSERT_EQ(on("r/p").size(), 0u);
  settle();
  std::size_t refused = 0;
  for (const Publication& p : on("r/p")) refused += contains(p.payload, "too many") ? 1 : 0;
  EXPECT_GE(refused, 4u);
  EXPECT_EQ(on("r/p").size(), kMaxQueued + 5);
}

TEST_F(BridgeTest, RememberedIdsAreBounded) {
  start();
  for (std::size_t i = 0; i <= kMaxRemembered; ++i)
    bridge.receive(
        Message{kBase + "card1/get", R"({"id": ")" + std::to_string(i) + "\"}", false, "", ""}),
        settle();
  mark();
  // The oldest is forgotten: its repeat is done again.
  send("card1/get", R"({"id": "0"})");
  EXPECT_EQ(ring.log.size(), 1u);
  mark();
  send("card1/get", R"({"id": ")" + std::to_string(kMaxRemembered) + "\"}");
  EXPECT_TRUE(ring.log.empty());
}

// --- response topics ------------------------------------------------------------------------

class RefusedResponseTopics : public BridgeTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedResponseTopics, GetNoReplyAndTheCommandIsNotDone) {
  start();
  mark();
  send("card1/relay1/set", "ON", false, GetParam(), "c");
  EXPECT_TRUE(ring.log.empty());
  EXPECT_TRUE(on(GetParam()).empty());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_TRUE(contains(events()[0], "the response topic")) << events()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedResponseTopics,
    ::testing::Values("schaltix/bench/card1/relay7/set", "schaltix/bench/card1", "schaltix/bench",
                      "schaltix/bench/bridge/state",
                      "homeassistant/switch/schaltix_bench_c1_r1/config", "homeassistant",
                      "replies/+", "replies/#", "$SYS/broker/log", "$share/g/replies",
                      "schaltix/other/card1/relay1/set", "schaltix/benchmark/r",
                      "schaltix/other/card1", "home/hall/card2/set", "home/hall/card2/get",
                      "a/b/c/card9/relay1/set", "home/hall/bridge/request/rescan"));

TEST_F(BridgeTest, ResponseTopicsBesideTheBridgesAreFine) {
  start();
  for (const char* topic : {"replies/1", "replies/card1/set", "home/hall/card2/relays",
                            "replies/schaltix", "schaltixes/x"}) {
    send("card1/relay1/set", "TOGGLE", false, topic, "");
    EXPECT_EQ(on(topic).size(), 1u) << topic;
  }
}

// --- payloads and states that are not what they seem ------------------------------------------

struct DuplicateCase {
  const char* levels;
  const char* payload;
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.levels << " " << c.payload; }

class DuplicateKeys : public BridgeTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateKeys, AreRefused) {
  start();
  mark();
  send(GetParam().levels, GetParam().payload, false, "r/d", "");
  EXPECT_TRUE(ring.log.empty());
  EXPECT_TRUE(contains(last("r/d"), "is given twice")) << last("r/d");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DuplicateKeys,
    ::testing::Values(DuplicateCase{"card1/relay1/set", R"({"state":"ON","state":"OFF"})"},
                      DuplicateCase{"card1/relay1/set", R"({"state":"ON","for":1,"for":2})"},
                      DuplicateCase{"card1/set", R"({"on":[1],"on":[2]})"},
                      DuplicateCase{"card1/get", R"({"id":"a","id":"b"})"},
                      DuplicateCase{"bridge/request/remove", R"({"card":1,"card":2})"}));

TEST_F(BridgeTest, AStateOverwrittenByAnotherClientIsPutRightAtTheNextPoll) {
  start();
  mark();
  send("card1/relay1", "ON", true);  // another client, while the relay is off
  send("card1", R"({"card": 1, "relays": 1, "on": [1]})", true);
  send("card2/relay3", "OFF", true);  // what we said: nothing to put right
  EXPECT_TRUE(ring.log.empty());
  wait(5000);
  EXPECT_EQ(on(kBase + "card1/relay1").size(), 1u);
  EXPECT_EQ(last(kBase + "card1/relay1"), "OFF");
  EXPECT_EQ(last(kBase + "card1"), R"({"card": 1, "relays": 0, "on": []})");
  EXPECT_TRUE(on(kBase + "card2/relay3").empty());
  EXPECT_TRUE(writes().empty());
}

// --- the bridge's own figures ---------------------------------------------------------------

TEST_F(BridgeTest, CardInfoNamesEveryRelayAsDiscoveryDoes) {
  start();
  const auto info = on(kBase + "card1/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].retain);
  EXPECT_EQ(info[0].payload,
            R"({"card":1,"name":"Bench 1","firmware":11,"relays":["Relay 1","Relay 2",)"
            R"("Relay 3","Lamp","Relay 5","Relay 6","Relay 7","Relay 8"]})");
  EXPECT_EQ(last(kBase + "card2/info"),
            R"({"card":2,"name":"bench card 2","firmware":11,"relays":["Relay 1","Relay 2",)"
            R"("Relay 3","Relay 4","Relay 5","Relay 6","Relay 7","Relay 8"]})");
  // Again at a broker's connect, not at every poll.
  mark();
  wait(5000);
  EXPECT_TRUE(on(kBase + "card1/info").empty());
  bridge.brokerLost();
  bridge.brokerConnected("5");
  settle();
  EXPECT_EQ(on(kBase + "card1/info").size(), 1u);
}

TEST_F(BridgeTest, SwitchCountsGoOutAtMostOnceASecondAndOnlyWhenChanged) {
  start();
  EXPECT_EQ(last(kBase + "card1/stats"), R"({"card":1,"switches":[0,0,0,0,0,0,0,0]})");
  mark();
  send("card1/relay1/set", "ON");
  send("card1/relay1/set", "OFF");
  send("card1/relay3/set", "ON");
  // The counts went out at the start, less than a second ago: the changes wait, and go as one.
  EXPECT_TRUE(on(kBase + "card1/stats").empty());
  wait(999);
  EXPECT_TRUE(on(kBase + "card1/stats").empty());
  wait(1);
  ASSERT_EQ(on(kBase + "card1/stats").size(), 1u);
  EXPECT_EQ(last(kBase + "card1/stats"), R"({"card":1,"switches":[2,0,1,0,0,0,0,0]})");
  EXPECT_TRUE(on(kBase + "card1/stats").back().retain);
  wait(10000);  // polls: nothing changes
  EXPECT_EQ(on(kBase + "card1/stats").size(), 1u);
  // A change made behind the bridge is a change of the relay too.
  ring.cards[0].relays |= 0x80;
  wait(5000);
  EXPECT_EQ(last(kBase + "card1/stats"), R"({"card":1,"switches":[2,0,1,0,0,0,0,1]})");
}

TEST_F(BridgeTest, TheLinesFiguresCountActionsRetriesAndTheMedianTime) {
  ring.costMs = 3;
  start();
  EXPECT_EQ(last(kBase + "bridge/stats"), R"({"exchanges":1,"retries":0,"median_answer_ms":3.0})");
  mark();
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "", ""});
  const auto request = bridge.nextRequest();
  ASSERT_TRUE(request);
  clock.ms += 4;
  card::ActionResult result = ring.run(*request);
  result.tries = 3;
  bridge.cardDone(result);
  settle();
  wait(1000);
  EXPECT_EQ(last(kBase + "bridge/stats"), R"({"exchanges":3,"retries":2,"median_answer_ms":3.0})");
  EXPECT_EQ(on(kBase + "bridge/stats").size(), 1u);
}

}  // namespace
}  // namespace schaltix::bridge
