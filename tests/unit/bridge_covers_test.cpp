// Covers as the bridge runs them, in virtual time over the fake ring: card 1 carries a cover
// "shutter" of relay 1 (open) and relay 2 (close) with a travel of 3 s and the pause of 0.5 s.
// Whatever happens, the card never holds both on, a reversal waits out the pause, a travel
// ends with the relay off, and the position is known only when it can be.
#include <nlohmann/json.hpp>

#include "bridge/cover_positions_file.h"
#include "bridge_fixture.h"

namespace schaltix::bridge::testing {
namespace {

using nlohmann::json;

constexpr std::uint8_t kOpen = 0x01;
constexpr std::uint8_t kClose = 0x02;
constexpr std::uint8_t kPair = kOpen | kClose;
constexpr std::int64_t kTravelMs = 3000;
constexpr std::int64_t kPauseMs = 500;
constexpr std::int64_t kExchangeMs = 20;
const std::string kCover = "card1/cover/shutter";

class CoverTest : public BridgeTest {
 protected:
  CoverTest() : BridgeTest(coverConfig()) { ring.costMs = kExchangeMs; }

  static BridgeConfig coverConfig() {
    BridgeConfig c = config();
    CardRules& r = c.rules[1];
    r.interlockPauseMs = kPauseMs;
    CoverRules cover;
    cover.name = "shutter";
    cover.open = 1;
    cover.close = 2;
    cover.travelMs = kTravelMs;
    r.covers.push_back(cover);
    return c;
  }

  void startAt(std::optional<double> position, std::uint8_t card1 = 0) {
    if (position) bridge.restoreCovers({{1, "shutter", position}});
    ring.cards[0].relays = card1;
    start();
    // The pair's pause runs from the start: no relay of it went off before where anyone saw.
    if (card1 == 0) wait(kPauseMs);
  }

  json state() const {
    const auto found = on(kBase + kCover);
    return found.empty() ? json() : json::parse(found.back().payload);
  }
  json reply(const std::string& topic = "r/1") const {
    const auto found = on(topic);
    return found.empty() ? json() : json::parse(found.back().payload);
  }
  std::vector<json> eventsOf(const std::string& kind) const {
    std::vector<json> found;
    for (const std::string& e : events())
      if (json::parse(e).value("event", "") == kind) found.push_back(json::parse(e));
    return found;
  }

  // Empty, or the first breach of the pair's rule in card 1's history: both on, or one on
  // after the other with less than the pause between.
  std::string pairBreach() const {
    std::optional<std::int64_t> offSince;
    std::uint8_t lastOn = 0;
    for (const Held& h : history) {
      const std::uint8_t p = h.relays[0] & kPair;
      if (p == kPair) return "both on at " + std::to_string(h.ms);
      if (p == 0) {
        if (lastOn != 0 && !offSince) offSince = h.ms;
        continue;
      }
      if (lastOn != 0 && p != lastOn && offSince && h.ms - *offSince < kPauseMs - kExchangeMs)
        return "the pair was off only " + std::to_string(h.ms - *offSince) + " ms";
      lastOn = p;
      offSince.reset();
    }
    return "";
  }

  // How long card 1's `bit` was on, each time it was, from the card's history.
  std::vector<std::int64_t> onTimes(std::uint8_t bit) const {
    std::vector<std::int64_t> times;
    std::optional<std::int64_t> since;
    for (const Held& h : history) {
      const bool onNow = (h.relays[0] & bit) != 0;
      if (onNow && !since) since = h.ms;
      if (!onNow && since) {
        times.push_back(h.ms - *since);
        since.reset();
      }
    }
    if (since) times.push_back(-1);  // still on
    return times;
  }
};

// --- commands ------------------------------------------------------------------------------

struct Step {
  const char* payload;
  std::int64_t waitMs;  // after it
};
struct CoverCase {
  const char* name;
  std::optional<double> from;  // the position kept from before; none: unknown
  std::vector<Step> steps;
  std::uint8_t pair;                          // card 1's pair at the end
  const char* state;                          // the retained state at the end
  std::optional<int> at;                      // its position; none: null
  const char* reply;                          // the last step's reply: "ok" or a word of its error
  std::vector<std::int64_t> openOn, closeOn;  // how long each relay was on, each time (±40 ms)
};
void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class CoverCases : public CoverTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverCases, RunOnTheCard) {
  const CoverCase& c = GetParam();
  startAt(c.from);
  history.clear();
  for (const Step& s : c.steps) {
    send(kCover + "/set", s.payload, false, "r/1");
    wait(s.waitMs);
  }
  EXPECT_EQ(pairBreach(), "");
  EXPECT_EQ(ring.cards[0].relays & kPair, c.pair);
  const json st = state();
  EXPECT_EQ(st.value("state", ""), c.state) << st.dump();
  if (c.at) {
    EXPECT_EQ(st["position"], *c.at) << st.dump();
  } else {
    EXPECT_TRUE(st["position"].is_null()) << st.dump();
  }
  const json r = reply();
  if (std::string(c.reply) == "ok") {
    EXPECT_EQ(r.value("status", ""), "ok") << r.dump();
  } else {
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    EXPECT_NE(r.value("error", "").find(c.reply), std::string::npos) << r.dump();
  }
  const auto near = [](const std::vector<std::int64_t>& got,
                       const std::vector<std::int64_t>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] < want[i] - 2 * kExchangeMs || got[i] > want[i] + 2 * kExchangeMs) return false;
    return true;
  };
  EXPECT_TRUE(near(onTimes(kOpen), c.openOn)) << ::testing::PrintToString(onTimes(kOpen));
  EXPECT_TRUE(near(onTimes(kClose), c.closeOn)) << ::testing::PrintToString(onTimes(kClose));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoverCases,
    ::testing::Values(
        // From an unknown position a full travel runs a tenth longer, and makes it known.
        CoverCase{"open_from_unknown", {}, {{"OPEN", 5000}}, 0, "open", 100, "ok", {3300}, {}},
        CoverCase{"close_from_unknown", {}, {{"CLOSE", 5000}}, 0, "closed", 0, "ok", {}, {3300}},
        CoverCase{"open_from_halfway", 50.0, {{"OPEN", 5000}}, 0, "open", 100, "ok", {1800}, {}},
        CoverCase{"open_while_open", 100.0, {{"OPEN", 1000}}, 0, "open", 100, "ok", {}, {}},
        CoverCase{"opening", {}, {{"OPEN", 1000}}, kOpen, "opening", {}, "ok", {-1}, {}},
        CoverCase{"stop_mid_travel",
                  0.0,
                  {{"OPEN", 1500}, {"STOP", 1000}},
                  0,
                  "stopped",
                  50,
                  "ok",
                  {1500},
                  {}},
        CoverCase{"stop_while_unknown",
                  {},
                  {{"CLOSE", 1000}, {"STOP", 1000}},
                  0,
                  "stopped",
                  {},
                  "ok",
                  {},
                  {1000}},
        CoverCase{"a_position_up", 20.0, {{"80", 3000}}, 0, "stopped", 80, "ok", {1800}, {}},
        CoverCase{"a_position_down", 80.0, {{"20", 3000}}, 0, "stopped", 20, "ok", {}, {1800}},
        CoverCase{"position_100_is_open", 40.0, {{"100", 3000}}, 0, "open", 100, "ok", {2100}, {}},
        CoverCase{"position_0_is_closed", 40.0, {{"0", 3000}}, 0, "closed", 0, "ok", {}, {1500}},
        // A reversal switches the one off, waits out the pause, then runs the other way.
        CoverCase{"reversal",
                  0.0,
                  {{"OPEN", 1000}, {"CLOSE", 3000}},
                  0,
                  "closed",
                  0,
                  "ok",
                  {1000},
                  {1300}},
        CoverCase{"reversal_while_reversing",
                  0.0,
                  {{"OPEN", 1000}, {"CLOSE", 100}, {"OPEN", 3000}},
                  0,
                  "open",
                  100,
                  "ok",
                  {1000, 2300},
                  {}},
        CoverCase{
            "a_position_while_unknown", {}, {{"50", 1000}}, 0, "stopped", {}, "unknown", {}, {}},
        CoverCase{
            "a_word_it_does_not_take", {}, {{"HALF", 1000}}, 0, "stopped", {}, "expected", {}, {}},
        CoverCase{
            "a_position_past_100", 30.0, {{"101", 1000}}, 0, "stopped", 30, "expected", {}, {}}));

// What the set topic does not take is an error reply (or event), and nothing moves.
TEST_F(CoverTest, APayloadItDoesNotTakeIsAnError) {
  startAt(30.0);
  for (const char* payload : {"", "open", "Open", "OPEN ", "-1", "+5", "50.5", "1000", "0x10",
                              "{\"position\": 50}", "ON"}) {
    mark();
    send(kCover + "/set", payload, false, "r/1");
    send(kCover + "/set", payload);
    wait(1000);
    EXPECT_TRUE(writes().empty()) << payload;
    EXPECT_EQ(reply().value("status", ""), "error") << payload;
    EXPECT_NE(reply().value("error", "").find("OPEN, CLOSE, STOP or a position"), std::string::npos)
        << payload << ": " << reply().dump();
    ASSERT_EQ(eventsOf("error").size(), 1u) << payload;
  }
  // Its own state coming back is not a command, and a level more is no topic of the bridge.
  mark();
  send(kCover, "OPEN");
  EXPECT_TRUE(seen.empty());
  send(kCover + "/set/now", "OPEN", false, "r/1");
  EXPECT_NE(reply().value("error", "").find("not a topic"), std::string::npos) << reply().dump();
  EXPECT_TRUE(writes().empty());
}

TEST_F(CoverTest, AnUnknownCoverIsRefused) {
  startAt(0.0);
  mark();
  send("card1/cover/awning/set", "OPEN", false, "r/1");
  EXPECT_EQ(reply().value("status", ""), "error");
  EXPECT_NE(reply().value("error", "").find("no cover \"awning\""), std::string::npos);
  EXPECT_TRUE(writes().empty());
}

// A retained command came from the broker's memory, not from anyone now.
TEST_F(CoverTest, ARetainedCommandIsNeverRun) {
  startAt(0.0);
  mark();
  send(kCover + "/set", "OPEN", true);
  wait(1000);
  EXPECT_TRUE(writes().empty());
  ASSERT_FALSE(eventsOf("error").empty());
  EXPECT_NE(eventsOf("error").back().dump().find("retained"), std::string::npos);
}

// Nothing is written at the start or when the broker comes back; the state goes out each time.
TEST_F(CoverTest, StartAndReconnectWriteNothingAndSayTheState) {
  startAt(30.0);
  wait(1000);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": 30})"));
  bridge.brokerLost();
  seen.clear();
  bridge.brokerConnected("5");
  settle();
  EXPECT_TRUE(writes().empty());
  ASSERT_EQ(on(kBase + kCover).size(), 1u);
  EXPECT_TRUE(on(kBase + kCover)[0].retain);
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": 30})"));
}

// --- what the bridge did not switch itself --------------------------------------------------

// A relay of the pair found on is a travel of unknown position: ended after the whole travel
// and a tenth, said as an event and on stderr; once ended, the cover is at that end.
struct FoundCase {
  const char* name;
  std::uint8_t found;  // the pair as found
  const char* how;     // "start", "lent", "command"
  const char* state;   // at the end
  std::optional<int> at;
};
void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

class FoundCases : public CoverTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundCases, AreEndedAfterAFullTravel) {
  const FoundCase& c = GetParam();
  const std::string how = c.how;
  startAt(40.0, how == "start" ? c.found : 0);
  std::int64_t seenOnAt = clock.ms;
  if (how == "lent") {
    wait(1000);
    bridge.lendLine();
    ring.cards[0].relays = c.found;
    bridge.lineReturned();
    seenOnAt = clock.ms;
    settle();
  } else if (how == "command") {
    wait(1000);
    send("card1/relay" + std::string(c.found == kOpen ? "1" : "2") + "/set", "ON", false, "r/1");
    seenOnAt = clock.ms;
  }
  EXPECT_TRUE(state()["position"].is_null()) << state().dump();
  wait(5000);
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_EQ(pairBreach(), "");
  const auto offs = onTimes(c.found);
  std::optional<std::int64_t> offAt;
  for (const Held& h : history)
    if (h.ms > seenOnAt && !(h.relays[0] & c.found) && !offAt) offAt = h.ms;
  ASSERT_TRUE(offAt);
  EXPECT_NEAR(static_cast<double>(*offAt - seenOnAt), 3300.0, 3.0 * kExchangeMs);
  EXPECT_EQ(state().value("state", ""), c.state) << state().dump();
  EXPECT_EQ(state()["position"], *c.at) << state().dump();
  const auto said = eventsOf("cover");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].value("detail", "").find("unknown position"), std::string::npos);
  EXPECT_EQ(bridge.takeNotices().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoundCases,
    ::testing::Values(FoundCase{"open_at_start", kOpen, "start", "open", 100},
                      FoundCase{"close_at_start", kClose, "start", "closed", 0},
                      FoundCase{"open_by_a_lent_run", kOpen, "lent", "open", 100},
                      FoundCase{"close_by_a_lent_run", kClose, "lent", "closed", 0},
                      FoundCase{"open_by_a_relay_command", kOpen, "command", "open", 100}));

// A cover told to move before its card was first read goes the way it was told, even when the
// card holds the other way's relay on: that one goes off first, and the pause runs between.
TEST_F(CoverTest, ACommandBeforeTheFirstReadGoesItsWay) {
  ring.cards[0].relays = kClose;
  bridge.brokerConnected("5");
  bridge.portOpened();
  bridge.receive(Message{kBase + kCover + "/set", "OPEN", false, "r/1", ""});
  settle();
  wait(5000);
  EXPECT_EQ(reply().value("status", ""), "ok") << reply().dump();
  EXPECT_EQ(pairBreach(), "");
  EXPECT_EQ(onTimes(kOpen).size(), 1u);
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_EQ(state(), json::parse(R"({"state": "open", "position": 100})"));
  EXPECT_TRUE(eventsOf("cover").empty());
}

// A cover told to stop after a lent run, before the bridge has read its card again, is
// stopped: the relay the run left on goes off at the read, it is no travel of its own.
class StopBeforeTheRead : public CoverTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(StopBeforeTheRead, SwitchesTheRelayALentRunLeftOn) {
  startAt(40.0);
  bridge.lendLine();
  ring.cards[0].relays = kOpen;
  bridge.lineReturned();
  for (const std::string& payload : GetParam())
    bridge.receive(Message{kBase + kCover + "/set", payload, false, "r/1", ""});
  settle();
  EXPECT_EQ(reply().value("status", ""), "ok") << reply().dump();
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  wait(5000);
  EXPECT_EQ(pairBreach(), "");
  EXPECT_EQ(onTimes(kClose), std::vector<std::int64_t>{});
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": null})"));
  EXPECT_TRUE(eventsOf("cover").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StopBeforeTheRead,
                         ::testing::Values(std::vector<std::string>{"STOP"},
                                           std::vector<std::string>{"OPEN", "STOP"},
                                           std::vector<std::string>{"CLOSE", "OPEN", "STOP"}));

// A lent run may have moved a cover and stopped it again: the bridge cannot tell.
TEST_F(CoverTest, ALentRunMakesThePositionUnknown) {
  startAt(40.0);
  bridge.lendLine();
  bridge.lineReturned();
  settle();
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": null})"));
}

// A relay of the pair switched off behind a moving cover: it stopped somewhere.
TEST_F(CoverTest, ARelayCommandThatStopsItMakesThePositionUnknown) {
  startAt(0.0);
  send(kCover + "/set", "OPEN");
  wait(1000);
  send("card1/relay1/set", "OFF");
  wait(4000);
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": null})"));
}

// --- the line, the power and the stop ---------------------------------------------------------

// A line lost mid travel: the motor may run on. Once back, the relay found on is ended as a
// travel of unknown position.
TEST_F(CoverTest, ALineLostMidTravel) {
  startAt(0.0);
  send(kCover + "/set", "OPEN");
  wait(1000);
  bridge.portLost("unplugged");
  settle();
  EXPECT_TRUE(state()["position"].is_null()) << state().dump();
  wait(1000);
  bridge.portOpened();
  const std::int64_t back = clock.ms;
  settle();
  wait(5000);
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_EQ(pairBreach(), "");
  std::optional<std::int64_t> offAt;
  for (const Held& h : history)
    if (h.ms > back && !(h.relays[0] & kOpen) && !offAt) offAt = h.ms;
  ASSERT_TRUE(offAt);
  EXPECT_LE(*offAt - back, 3300 + 4 * kExchangeMs);
  EXPECT_EQ(state().value("state", ""), "open");
}

// A power cut mid travel: the card comes back with every relay off, and the cover stopped
// somewhere.
TEST_F(CoverTest, APowerCutMidTravel) {
  startAt(0.0);
  send(kCover + "/set", "OPEN");
  wait(1000);
  ring.powerCut();
  wait(12000);
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": null})"));
  for (const json& e : eventsOf("cover"))
    EXPECT_EQ(e.value("detail", "").find("found on"), std::string::npos) << e.dump();
}

// The bridge's stop ends a travel as it ends a pulse: the relay off before "offline", and the
// position where it stopped kept.
TEST_F(CoverTest, TheStopEndsATravel) {
  startAt(0.0);
  send(kCover + "/set", "OPEN");
  wait(1500);
  ASSERT_EQ(ring.cards[0].relays & kPair, kOpen);
  const std::uint64_t before = bridge.coversVersion();
  bridge.stop();
  settle();
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
  EXPECT_NE(bridge.coversVersion(), before);
  const std::vector<CoverPosition> kept = bridge.coverPositions();
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0].position);
  EXPECT_NEAR(*kept[0].position, 50.0, 2.0);
  // The stopped state went out before "offline".
  std::size_t stateAt = 0, offlineAt = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].topic == kBase + kCover) stateAt = i;
    if (seen[i].topic == kBase + "bridge/state" && seen[i].payload == "offline") offlineAt = i;
  }
  EXPECT_LT(stateAt, offlineAt);
  EXPECT_EQ(json::parse(seen[stateAt].payload).value("state", ""), "stopped");
}

// A stop while the card's answer was lost: the pair is switched off all the same.
TEST_F(CoverTest, TheStopEndsATravelOnACardInDoubt) {
  startAt(0.0);
  send(kCover + "/set", "OPEN");
  wait(1500);
  ring.loseAnswers = 1;
  send("card1/relay5/set", "ON");
  bridge.stop();
  settle();
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(ring.cards[0].relays & kPair, 0);
}

// --- the position across a restart -----------------------------------------------------------

TEST_F(CoverTest, APositionKeptIsUsedAfterARestart) {
  startAt(0.0);
  send(kCover + "/set", "60");
  wait(3000);
  const std::uint64_t version = bridge.coversVersion();
  const std::string file = encodeCoverPositions(bridge.coverPositions(), "bench");
  EXPECT_GT(version, 0u);

  FakeClock clock2;
  Bridge next(coverConfig(), clock2);
  const CoverPositionsRead read = decodeCoverPositions(file, "bench");
  ASSERT_EQ(read.error, "");
  next.restoreCovers(read.positions);
  ASSERT_EQ(next.coverPositions().size(), 1u);
  ASSERT_TRUE(next.coverPositions()[0].position);
  EXPECT_NEAR(*next.coverPositions()[0].position, 60.0, 1.0);
}

struct FileCase {
  const char* name;
  const char* text;
  const char* error;  // "": read
  std::size_t positions;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
class CoverFileCases : public ::testing::TestWithParam<FileCase> {};

TEST_P(CoverFileCases, AreReadOrRefusedWhole) {
  const CoverPositionsRead read = decodeCoverPositions(GetParam().text, "bench");
  EXPECT_NE(read.error.find(GetParam().error), std::string::npos) << read.error;
  if (*GetParam().error == '\0') {
    EXPECT_EQ(read.error, "");
  }
  EXPECT_EQ(read.positions.size(), GetParam().positions);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoverFileCases,
    ::testing::Values(
        FileCase{"good", "schaltix-mqtt covers 1\nbridge bench\n1 shutter 405\n1 gate -\n", "", 1},
        FileCase{"empty", "", "not a file", 0},
        FileCase{"cut_short", "schaltix-mqtt covers 1\nbridge bench\n1 shutter 4", "cut short", 0},
        FileCase{"json", R"({"format": "schaltix-mqtt covers 1", "bridge": "bench"})", "cut short",
                 0},
        FileCase{"the_ids", "{\"format\": \"schaltix-mqtt ids 1\"}\n", "not a file", 0},
        FileCase{"another_bridge", "schaltix-mqtt covers 1\nbridge shed\n1 shutter 400\n",
                 "another bridge", 0},
        FileCase{"out_of_range",
                 "schaltix-mqtt covers 1\nbridge bench\n1 shutter 1400\n0 shutter 100\n"
                 "1  100\n1 shutter 4x\n1 shutter -5\nnonsense\n",
                 "", 0}));

TEST(CoverFile, KeepsWhatItWrites) {
  const std::vector<CoverPosition> kept{{1, "shutter", 40.5}, {3, "gate", std::nullopt}};
  const CoverPositionsRead read =
      decodeCoverPositions(encodeCoverPositions(kept, "bench"), "bench");
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.positions.size(), 1u);
  EXPECT_EQ(read.positions[0].card, 1);
  EXPECT_EQ(read.positions[0].name, "shutter");
  EXPECT_NEAR(*read.positions[0].position, 40.5, 0.05);
}

// Without a kept position the cover is unknown until a full travel.
TEST_F(CoverTest, WithoutAPositionAFullTravelMakesItKnown) {
  startAt(std::nullopt);
  EXPECT_TRUE(state()["position"].is_null());
  send(kCover + "/set", "50", false, "r/1");
  EXPECT_EQ(reply().value("status", ""), "error");
  send(kCover + "/set", "CLOSE");
  wait(4000);
  EXPECT_EQ(state(), json::parse(R"({"state": "closed", "position": 0})"));
  send(kCover + "/set", "50", false, "r/2");
  EXPECT_EQ(reply("r/2").value("status", ""), "ok");
  wait(2000);
  EXPECT_EQ(state(), json::parse(R"({"state": "stopped", "position": 50})"));
}

}  // namespace
}  // namespace schaltix::bridge::testing
