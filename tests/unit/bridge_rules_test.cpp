// The relay rules as the bridge holds them, in virtual time over the fake ring: card 1 carries
// an interlock of relays 1 and 2 with a pause of 0.5 s and a limit of 2 s on relay 5; card 2
// carries none. Whatever asks (a broker command, a pulse, schaltixctl, a lent run), the card
// never holds two of the group on, the group stays off for its pause between one and the other,
// and relay 5 goes off at its limit.
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"

namespace schaltix::bridge::testing {
namespace {

using nlohmann::json;

constexpr std::uint8_t kGroup = 0x03;
constexpr std::uint8_t kPump = 0x10;
constexpr std::int64_t kPauseMs = 500;
constexpr std::int64_t kLimitMs = 2000;

class RulesTest : public BridgeTest {
 protected:
  RulesTest() : BridgeTest(rulesConfig()) { ring.costMs = 20; }

  static BridgeConfig rulesConfig() {
    BridgeConfig c = config();
    CardRules& r = c.rules[1];
    r.interlock = {{1, 2}};
    r.interlockPauseMs = kPauseMs;
    r.maxOnMs = {{5, kLimitMs}};
    return c;
  }

  void startWith(std::uint8_t card1, std::uint8_t card2 = 0) {
    ring.cards[0].relays = card1;
    ring.cards[1].relays = card2;
    start();
  }

  // What the group rule says of card 1's history: empty, or the first breach in words.
  std::string groupBreach() const {
    std::optional<std::int64_t> offSince;  // the group all off since, after a member was on
    std::uint8_t lastOn = 0;
    for (const Held& h : history) {
      const std::uint8_t g = h.relays[0] & kGroup;
      if (g == kGroup) return "both on at " + std::to_string(h.ms);
      if (g == 0) {
        if (lastOn != 0 && !offSince) offSince = h.ms;
        continue;
      }
      if (lastOn != 0 && g != lastOn && offSince && h.ms - *offSince < kPauseMs - 50)
        return "the group was off only " + std::to_string(h.ms - *offSince) + " ms";
      lastOn = g;
      offSince.reset();
    }
    return "";
  }

  // When card 1's `bit` was first seen on, and then off, in its history.
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> onAndOff(
      std::uint8_t bit) const {
    std::optional<std::int64_t> on, off;
    for (const Held& h : history) {
      if (!on && (h.relays[0] & bit)) on = h.ms;
      if (on && !off && !(h.relays[0] & bit)) off = h.ms;
    }
    return {on, off};
  }

  json reply() const {
    const auto found = on("r/1");
    return found.empty() ? json() : json::parse(found.back().payload);
  }
  std::vector<std::string> eventsOf(const std::string& kind) const {
    std::vector<std::string> found;
    for (const std::string& e : events())
      if (json::parse(e).value("event", "") == kind) found.push_back(e);
    return found;
  }
};

// --- the interlock on the broker's commands and pulses -----------------------------------

struct Step {
  const char* levels;
  const char* payload;
  std::int64_t waitMs = 0;  // after it
};
struct InterlockCase {
  const char* name;
  std::uint8_t before;
  std::vector<Step> steps;
  std::uint8_t after;        // card 1 at the end
  const char* reply;         // the last step's reply: "ok" or a word of its error
  std::uint8_t switchedOff;  // in the last reply
};
void PrintTo(const InterlockCase& c, std::ostream* os) { *os << c.name; }

class InterlockCases : public RulesTest, public ::testing::WithParamInterface<InterlockCase> {};

TEST_P(InterlockCases, HoldOnEveryFrame) {
  const InterlockCase& c = GetParam();
  startWith(c.before);
  for (const Step& s : c.steps) {
    send(s.levels, s.payload, false, "r/1");
    wait(s.waitMs);
  }
  wait(3000);
  EXPECT_EQ(groupBreach(), "");
  EXPECT_EQ(ring.cards[0].relays & 0x0F, c.after);
  const json r = reply();
  ASSERT_TRUE(r.is_object()) << "no reply";
  if (std::string(c.reply) == "ok") {
    EXPECT_EQ(r.value("status", ""), "ok") << r.dump();
    json off = json::array();
    for (int relay = 1; relay <= 8; ++relay)
      if (c.switchedOff & (1u << (relay - 1))) off.push_back(relay);
    EXPECT_EQ(r.contains("switched_off") ? r["switched_off"] : json::array(), off) << r.dump();
  } else {
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    EXPECT_NE(r.value("error", "").find(c.reply), std::string::npos) << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterlockCases,
    ::testing::Values(
        InterlockCase{
            "on_while_the_other_is_on", 0x01, {{"card1/relay2/set", "ON"}}, 0x02, "ok", 0x01},
        InterlockCase{"on_then_on",
                      0x00,
                      {{"card1/relay1/set", "ON"}, {"card1/relay2/set", "ON"}},
                      0x02,
                      "ok",
                      0x01},
        InterlockCase{"on_right_after_the_other_went_off",
                      0x01,
                      {{"card1/relay1/set", "OFF"}, {"card1/relay2/set", "ON"}},
                      0x02,
                      "ok",
                      0},
        InterlockCase{
            "on_of_the_one_already_on", 0x01, {{"card1/relay1/set", "ON"}}, 0x01, "ok", 0},
        InterlockCase{
            "a_relay_outside_the_group", 0x01, {{"card1/relay3/set", "ON"}}, 0x05, "ok", 0},
        InterlockCase{
            "toggle_of_the_other", 0x01, {{"card1/relay2/set", "TOGGLE"}}, 0x02, "ok", 0x01},
        InterlockCase{
            "toggle_of_both", 0x01, {{"card1/set", R"({"toggle": [1, 2]})"}}, 0x02, "ok", 0},
        InterlockCase{
            "set_on_of_both", 0x00, {{"card1/set", R"({"on": [1, 2]})"}}, 0x00, "interlocked", 0},
        InterlockCase{
            "a_byte_with_both", 0x04, {{"card1/set", R"({"relays": 3})"}}, 0x04, "interlocked", 0},
        InterlockCase{"toggle_of_both_when_both_are_off",
                      0x00,
                      {{"card1/set", R"({"toggle": [1, 2]})"}},
                      0x00,
                      "interlocked",
                      0},
        InterlockCase{
            "a_byte_with_the_other", 0x05, {{"card1/set", R"({"relays": 6})"}}, 0x06, "ok", 0},
        InterlockCase{"a_pulse_of_the_other",
                      0x01,
                      {{"card1/relay2/set", R"({"state": "ON", "for": 1})"}},
                      0x00,
                      "ok",
                      0x01},
        // The pulse's end would switch relay 1 back on beside relay 2: it stays off.
        InterlockCase{"a_pulse_off_ends_beside_the_other",
                      0x01,
                      {{"card1/relay1/set", R"({"state": "OFF", "for": 2})", 600},
                       {"card1/relay2/set", "ON"}},
                      0x02,
                      "ok",
                      0}));

// The commands for the card that came while its group waits out its pause go after its last
// frame, each through the rule, and each asker is answered once; another card's goes meanwhile.
TEST_F(RulesTest, CommandsDuringThePauseWaitAndKeepTheRule) {
  startWith(0x01);
  mark();
  bridge.receive(Message{kBase + "card1/relay2/set", "ON", false, "r/a", ""});
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "r/b", ""});
  bridge.receive(Message{kBase + "card2/relay1/set", "ON", false, "r/c", ""});
  settle();
  EXPECT_EQ(ring.cards[0].relays & kGroup, 0x00) << "card 1's last frame went during the pause";
  EXPECT_EQ(ring.cards[1].relays, 0x01) << "card 2's command waited for card 1's pause";
  wait(3000);
  EXPECT_EQ(groupBreach(), "");
  EXPECT_EQ(ring.cards[0].relays & kGroup, 0x01);
  EXPECT_EQ(ring.cards[1].relays, 0x01);
  for (const char* topic : {"r/a", "r/b", "r/c"}) {
    ASSERT_EQ(on(topic).size(), 1u) << topic;
    EXPECT_EQ(json::parse(on(topic)[0].payload).value("status", ""), "ok") << topic;
  }
}

// While card 1 waits out its pause, what is asked of it (or of every card) waits behind it in
// the order it came, and what is asked of another card goes at once. Every ask comes right
// after the first, which switches relay 1 off and waits to switch relay 2 on.
struct PauseAsk {
  char label;
  bool local;  // from schaltixctl, else a broker command
  std::uint8_t card;
  CardAction action;  // switchOn or switchOff
  std::uint8_t relays;
};
struct PauseCase {
  const char* name;
  std::vector<PauseAsk> asks;
  const char* order;  // the labels, in the order their askers were answered
  const char* early;  // the labels answered before the first one's pause was over
  std::uint8_t card1;
  std::uint8_t card2;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseCases : public RulesTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseCases, HoldBackOnlyTheCardInItsPause) {
  const PauseCase& c = GetParam();
  startWith(0x01);
  wait(kPauseMs);  // the pause that follows the start is over
  mark();
  history.clear();
  const std::int64_t asked = clock.ms;
  for (const PauseAsk& a : c.asks) {
    if (a.local) {
      LocalRequest request;
      request.token = static_cast<std::uint64_t>(a.label);
      request.card = a.card;
      request.action = a.action;
      request.relays = a.relays;
      bridge.receiveLocal(request);
      continue;
    }
    std::string relay;
    for (int r = 1; r <= 8; ++r)
      if (a.relays & (1u << (r - 1))) relay = std::to_string(r);
    bridge.receive(Message{kBase + "card" + std::to_string(a.card) + "/relay" + relay + "/set",
                           a.action == CardAction::switchOn ? "ON" : "OFF", false,
                           std::string("r/") + a.label, ""});
  }
  std::string order, early;
  const auto note = [&](char label, bool ok, const std::string& what) {
    EXPECT_TRUE(ok) << label << ": " << what;
    EXPECT_EQ(order.find(label), std::string::npos) << label << " was answered twice";
    order += label;
    if (clock.ms < asked + kPauseMs) early += label;
  };
  const auto collect = [&] {
    for (Publication& p : bridge.takePublications()) seen.push_back(std::move(p));
    for (const PauseAsk& a : c.asks) {
      if (a.local || order.find(a.label) != std::string::npos) continue;
      const auto found = on(std::string("r/") + a.label);
      if (!found.empty()) {
        const json r = json::parse(found.front().payload);
        note(a.label, r.value("status", "") == "ok", r.dump());
      }
    }
    for (const LocalAnswer& l : bridge.takeLocalAnswers())
      note(static_cast<char>(l.token), l.fate == LocalFate::done, l.why);
  };
  // The daemon's loop one card action at a time, to see who hears after which.
  for (int round = 0; round < kMaxRounds && order.size() < c.asks.size(); ++round) {
    collect();
    const auto request = bridge.nextRequest();
    if (!request) {
      const auto next = bridge.nextDeadline();
      if (!next || *next > asked + 5000) break;
      clock.ms = std::max(clock.ms, *next);
      bridge.tick();
      continue;
    }
    clock.ms += ring.costMs;
    const card::ActionResult result = ring.run(*request);
    history.push_back({clock.ms, {ring.cards[0].relays, ring.cards[1].relays}});
    bridge.cardDone(result);
  }
  collect();
  EXPECT_EQ(order, c.order);
  EXPECT_EQ(early, c.early);
  EXPECT_EQ(groupBreach(), "");
  EXPECT_EQ(ring.cards[0].relays, c.card1);
  EXPECT_EQ(ring.cards[1].relays, c.card2);
}

constexpr CardAction kOn = CardAction::switchOn;
constexpr CardAction kOff = CardAction::switchOff;

INSTANTIATE_TEST_SUITE_P(
    Table, PauseCases,
    ::testing::Values(
        PauseCase{"another_cards_command_goes",
                  {{'a', false, 1, kOn, 0x02}, {'c', false, 2, kOn, 0x01}},
                  "ca",
                  "c",
                  0x02,
                  0x01},
        PauseCase{"another_cards_local_request_goes",
                  {{'a', false, 1, kOn, 0x02}, {'c', true, 2, kOn, 0x01}},
                  "ca",
                  "c",
                  0x02,
                  0x01},
        PauseCase{"another_card_goes_past_a_local_request_in_its_pause",
                  {{'a', true, 1, kOn, 0x02}, {'c', false, 2, kOn, 0x01}},
                  "ca",
                  "c",
                  0x02,
                  0x01},
        // b switches relay 2 off again and waits out a pause of its own.
        PauseCase{
            "the_same_cards_next_waits_its_turn",
            {{'a', false, 1, kOn, 0x02}, {'b', false, 1, kOn, 0x01}, {'c', false, 2, kOn, 0x01}},
            "cab",
            "c",
            0x01,
            0x01},
        // Relay 3 is outside the group, yet it must not overtake what came before it.
        PauseCase{
            "the_same_card_outside_the_group_waits",
            {{'a', false, 1, kOn, 0x02}, {'b', true, 1, kOn, 0x04}, {'c', true, 2, kOn, 0x02}},
            "cab",
            "c",
            0x06,
            0x02},
        PauseCase{
            "a_frame_for_every_card_waits",
            {{'a', false, 1, kOn, 0x02}, {'b', true, 0, kOff, 0x08}, {'c', false, 2, kOn, 0x01}},
            "cab",
            "c",
            0x02,
            0x01},
        // Arrival order among the cards that go: d came before c.
        PauseCase{"the_others_keep_their_order",
                  {{'a', false, 1, kOn, 0x02},
                   {'d', true, 2, kOn, 0x04},
                   {'b', false, 1, kOff, 0x02},
                   {'c', false, 2, kOff, 0x04}},
                  "dcab",
                  "dc",
                  0x00,
                  0x00}));

// Two cards in their pauses at once: each waits out its own, and neither's last frame is lost.
class TwoGroupsTest : public BridgeTest {
 protected:
  TwoGroupsTest() : BridgeTest(twoGroups()) { ring.costMs = 20; }
  static BridgeConfig twoGroups() {
    BridgeConfig c = config();
    for (int card : {1, 2}) {
      c.rules[card].interlock = {{1, 2}};
      c.rules[card].interlockPauseMs = kPauseMs;
    }
    return c;
  }
};

TEST_F(TwoGroupsTest, EachCardWaitsOutItsOwnPause) {
  ring.cards[0].relays = 0x01;
  ring.cards[1].relays = 0x01;
  start();
  wait(kPauseMs);
  mark();
  history.clear();
  bridge.receive(Message{kBase + "card1/relay2/set", "ON", false, "r/a", ""});
  bridge.receive(Message{kBase + "card2/relay2/set", "ON", false, "r/b", ""});
  settle();
  EXPECT_EQ(ring.cards[0].relays, 0x00);
  EXPECT_EQ(ring.cards[1].relays, 0x00) << "card 2 waited for card 1's pause to begin its own";
  wait(kPauseMs - 100);
  EXPECT_EQ(ring.cards[0].relays | ring.cards[1].relays, 0x00) << "a pause was cut short";
  wait(1000);
  EXPECT_EQ(ring.cards[0].relays, 0x02);
  EXPECT_EQ(ring.cards[1].relays, 0x02);
  for (const char* topic : {"r/a", "r/b"}) {
    ASSERT_EQ(on(topic).size(), 1u) << topic;
    EXPECT_EQ(json::parse(on(topic)[0].payload).value("status", ""), "ok") << topic;
  }
}

// A pulse whose answer was lost had its relay on for a moment (the card library switches it off
// again): the other of its group waits out the pause from the read that showed it off.
TEST_F(RulesTest, AnUnconfirmedOnCountsForThePause) {
  startWith(0x00);
  wait(kPauseMs);  // the pause that follows the start
  ring.loseAnswers = 1;
  send("card1/relay1/set", R"({"state": "ON", "for": 5})");
  ASSERT_EQ(writes().back(), (CardRequest{CardAction::pulseOn, 1, 0x01}));
  ASSERT_EQ(ring.cards[0].relays, 0x00);
  history.clear();
  const std::int64_t before = clock.ms;
  send("card1/relay2/set", "ON", false, "r/1");
  wait(2000);
  const auto [on, off] = onAndOff(0x02);
  ASSERT_TRUE(on);
  EXPECT_GE(*on - before, kPauseMs);
  EXPECT_EQ(reply().value("status", ""), "ok") << reply().dump();
}

// What the bridge did not see go off (at the start, after a lent run or a setup) is taken to
// have gone off at the first read: the first on of a group waits out the pause from there.
TEST_F(RulesTest, TheFirstOnAfterTheStartWaitsOutThePause) {
  startWith(0x00);
  const std::int64_t read = clock.ms;
  send("card1/relay1/set", "ON", false, "r/1");
  wait(1000);
  const auto [on, off] = onAndOff(0x01);
  ASSERT_TRUE(on);
  EXPECT_GE(*on - read, kPauseMs);
  EXPECT_EQ(reply().value("status", ""), "ok") << reply().dump();
}

// A command held whole for its card's pause had no turn on the line: the poll's read of a card
// that kept out of the broadcast waits for the next card's command, as it would behind any
// other poll part.
TEST_F(RulesTest, ACommandHeldForItsPauseDoesNotGiveThePollItsTurn) {
  ring.cards[1].broadcasts = false;
  startWith(0x00);
  mark();
  bridge.receive(Message{kBase + "bridge/request/poll", "", false, "", ""});
  const auto broadcast = bridge.nextRequest();
  ASSERT_TRUE(broadcast);
  ASSERT_EQ(*broadcast, (CardRequest{CardAction::readRelays, 0, 0}));
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "r/1", ""});
  bridge.receive(Message{kBase + "card2/relay1/set", "ON", false, "r/2", ""});
  bridge.cardDone(ring.run(*broadcast));
  const auto next = bridge.nextRequest();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (CardRequest{CardAction::switchOn, 2, 0x01}));
}

// A lent run breaks the group while a frame waits out its pause, and the rule switches the
// group off: the card is back where the frame was planned, but the pause runs again from
// that off.
TEST_F(RulesTest, AGroupSwitchedOffDuringThePauseStartsItAgain) {
  startWith(0x01);
  wait(kPauseMs);
  send("card1/relay2/set", "ON", false, "r/1");
  ASSERT_EQ(ring.cards[0].relays & kGroup, 0x00) << "the first frame switches relay 1 off";
  wait(kPauseMs / 2);
  bridge.lendLine();
  ring.cards[0].relays = 0x03;
  bridge.lineReturned();
  settle();
  ASSERT_EQ(ring.cards[0].relays & kGroup, 0x00) << "the broken group is switched off";
  const std::int64_t groupOff = clock.ms;
  wait(2000);
  std::optional<std::int64_t> on;
  for (const Held& h : history)
    if (!on && h.ms > groupOff && (h.relays[0] & 0x02)) on = h.ms;
  ASSERT_TRUE(on) << "relay 2 never went on";
  EXPECT_GE(*on - groupOff, kPauseMs);
}

// A line lost during the pause: the last frame never goes, and the asker hears what happened.
TEST_F(RulesTest, ALineLostDuringThePauseEndsTheCommand) {
  startWith(0x01);
  mark();
  send("card1/relay2/set", "ON", false, "r/1");
  bridge.portLost("unplugged");
  settle();
  wait(1000);
  EXPECT_EQ(ring.cards[0].relays & kGroup, 0x00);
  const json r = reply();
  EXPECT_EQ(r.value("status", ""), "error") << r.dump();
  EXPECT_NE(r.value("error", "").find("relay 1 switched off before"), std::string::npos)
      << r.dump();
}

// schaltixctl through the bridge: the same rule, its refusal in words.
struct LocalCase {
  const char* name;
  std::uint8_t card;
  CardAction action;
  std::uint8_t relays;
  LocalFate fate;
  std::uint8_t after;  // card 1's group
};
void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class LocalRuleCases : public RulesTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalRuleCases, KeepTheRule) {
  const LocalCase& c = GetParam();
  startWith(0x01);
  LocalRequest request;
  request.token = 7;
  request.card = c.card;
  request.action = c.action;
  request.relays = c.relays;
  request.pulseMs = 5000;
  bridge.receiveLocal(request);
  settle();
  wait(kPauseMs + 100);
  std::vector<LocalAnswer> answers = bridge.takeLocalAnswers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front().fate, c.fate);
  if (c.fate == LocalFate::notDone) {
    EXPECT_NE(answers.front().why.find("interlocked"), std::string::npos) << answers[0].why;
  }
  EXPECT_EQ(ring.cards[0].relays & kGroup, c.after);
  EXPECT_EQ(groupBreach(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalRuleCases,
    ::testing::Values(
        LocalCase{"on_of_both", 1, CardAction::switchOn, 0x03, LocalFate::notDone, 0x01},
        LocalCase{"on_of_the_other", 1, CardAction::switchOn, 0x02, LocalFate::done, 0x02},
        LocalCase{"a_byte_with_both", 1, CardAction::setRelays, 0x03, LocalFate::notDone, 0x01},
        LocalCase{"a_pulse_of_the_other", 1, CardAction::pulseOn, 0x02, LocalFate::done, 0x02},
        LocalCase{"every_card_on", 0, CardAction::switchOn, 0x02, LocalFate::notDone, 0x01},
        // Done: the fake ring answers a frame for every card with what it holds.
        LocalCase{"every_card_off", 0, CardAction::switchOff, 0x01, LocalFate::done, 0x01}));

// --- a group found broken ---------------------------------------------------------------

// At the start, or after a lent run, a group with two on goes off whole, at once, and says
// why; a card without the rule, or a group with one on, is left as it is.
struct BrokenCase {
  const char* name;
  bool lent;  // else: found at the start
  std::uint8_t card1;
  std::uint8_t after1;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenGroupCases : public RulesTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenGroupCases, GoOffWhole) {
  const BrokenCase& c = GetParam();
  if (c.lent) {
    startWith(0, 0x03);
    bridge.lendLine();
    ring.cards[0].relays = c.card1;
    bridge.lineReturned();
    settle();
  } else {
    startWith(c.card1, 0x03);
  }
  EXPECT_EQ(ring.cards[0].relays, c.after1);
  EXPECT_EQ(ring.cards[1].relays, 0x03) << "a card without the rule was switched";
  const bool broken = c.card1 != c.after1;
  EXPECT_EQ(eventsOf("interlock").size(), broken ? 1u : 0u);
  const std::vector<std::string> notices = bridge.takeNotices();
  EXPECT_EQ(notices.size(), broken ? 1u : 0u);
  if (broken) {
    EXPECT_NE(notices[0].find("relays 1 and 2 were on together"), std::string::npos) << notices[0];
    EXPECT_EQ(json::parse(last(kBase + "card1")).value("relays", -1), c.after1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenGroupCases,
                         ::testing::Values(BrokenCase{"at_the_start", false, 0x07, 0x04},
                                           BrokenCase{"after_a_lent_run", true, 0x0B, 0x08},
                                           BrokenCase{"one_on_at_the_start", false, 0x02, 0x02},
                                           BrokenCase{"one_on_after_a_lent_run", true, 0x01,
                                                      0x01}));

// --- time limits -------------------------------------------------------------------------

// Relay 5 goes off 2 s after the bridge first saw it on, whoever switched it on; a pulse
// longer than that is cut at it. "Seen on" is when the card confirmed it, so the off comes
// within one exchange of the limit.
struct LimitCase {
  const char* name;
  std::uint8_t before;  // card 1 at the start
  const char* levels;   // a command, or "lent": a lent run switches it on
  const char* payload;
  std::int64_t onForMs;  // how long it is to stay on
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitCases : public RulesTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitCases, EndAtTheLimit) {
  const LimitCase& c = GetParam();
  startWith(c.before);
  if (std::string(c.levels) == "lent") {
    bridge.lendLine();
    ring.cards[0].relays |= kPump;
    bridge.lineReturned();
    settle();
  } else if (*c.levels != '\0') {
    send(c.levels, c.payload);
  }
  wait(5000);
  const auto [on, off] = onAndOff(kPump);
  ASSERT_TRUE(on) << "relay 5 never went on";
  ASSERT_TRUE(off) << "relay 5 stayed on";
  EXPECT_GE(*off - *on, c.onForMs);
  EXPECT_LE(*off - *on, c.onForMs + 2 * ring.costMs);
  EXPECT_EQ(eventsOf("max_on").size(), c.onForMs == kLimitMs ? 1u : 0u);
  EXPECT_EQ(ring.cards[0].relays & kPump, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitCases,
    ::testing::Values(LimitCase{"switched_on", 0x00, "card1/relay5/set", "ON", kLimitMs},
                      LimitCase{"by_a_byte", 0x00, "card1/set", R"({"relays": 17})", kLimitMs},
                      LimitCase{"found_on_at_the_start", kPump, "", "", kLimitMs},
                      LimitCase{"switched_on_by_a_lent_run", 0x00, "lent", "", kLimitMs},
                      LimitCase{"a_longer_pulse_is_cut", 0x00, "card1/relay5/set",
                                R"({"state": "ON", "for": 10})", kLimitMs},
                      LimitCase{"a_shorter_pulse_ends_as_asked", 0x00, "card1/relay5/set",
                                R"({"state": "ON", "for": 1})", 1000}));

// Switched off and on again, its time starts again; a relay without a limit, or on a card
// without rules, stays on.
TEST_F(RulesTest, ALimitCountsFromTheLastTimeItWentOn) {
  startWith(0x00);
  send("card1/relay5/set", "ON");
  wait(1500);
  send("card1/relay5/set", "OFF");
  send("card1/relay5/set", "ON");
  send("card1/relay6/set", "ON");
  send("card2/relay5/set", "ON");
  const std::int64_t again = clock.ms;
  wait(1900);
  EXPECT_EQ(ring.cards[0].relays & kPump, kPump) << "its time did not start again";
  wait(200);
  EXPECT_EQ(ring.cards[0].relays & kPump, 0);
  EXPECT_LE(clock.ms - again, kLimitMs + 200);
  wait(10000);
  EXPECT_EQ(ring.cards[0].relays, 0x20);
  EXPECT_EQ(ring.cards[1].relays, kPump);
}

// The limit runs out while the line is lost: nothing can reach the card then, and it keeps
// counting from before the loss, so the relay goes off as soon as the ring is set up and read
// again, with no new limit.
TEST_F(RulesTest, ALimitThatRanOutWithTheLineLostEndsOnceTheCardIsReadAgain) {
  startWith(0x00);
  send("card1/relay5/set", "ON");
  const std::int64_t on = clock.ms;
  wait(500);
  ring.lineDown = true;
  bridge.portLost("unplugged");
  settle();
  wait(3000);
  ASSERT_EQ(ring.cards[0].relays & kPump, kPump);
  EXPECT_TRUE(eventsOf("max_on").empty());
  ring.lineDown = false;
  mark();
  bridge.portOpened();
  settle();
  EXPECT_EQ(ring.cards[0].relays & kPump, 0) << "relay 5 stayed on once the line was back";
  const std::vector<CardRequest> w = writes();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front(), (CardRequest{CardAction::switchOff, 1, kPump}));
  EXPECT_EQ(eventsOf("max_on").size(), 1u);
  EXPECT_GT(clock.ms - on, kLimitMs);
}

// The page learns the rules from card<N>/info: card 1's, and nothing of rules for card 2.
TEST_F(RulesTest, CardInfoCarriesTheCardsRules) {
  startWith(0x00);
  const json info = json::parse(last(kBase + "card1/info"));
  EXPECT_EQ(info["rules"], json::parse(R"({"interlock": [[1, 2]], "interlock_pause": 0.5,
                                           "max_on": {"5": 2}, "after_power_cut": "off"})"))
      << info.dump();
  EXPECT_FALSE(json::parse(last(kBase + "card2/info")).contains("rules"));
}

}  // namespace
}  // namespace schaltix::bridge::testing
