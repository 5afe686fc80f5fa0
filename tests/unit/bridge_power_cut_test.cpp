// after_power_cut = "restore" in virtual time over the fake ring: card 1 restores, with an
// interlock of relays 1 and 2 and a limit of 8 s on relay 6; card 2 keeps the default "off".
// A power cut is found by the polls, the ring set up again and read back; only then, and only
// when nobody else had a word in between, what was on comes back.
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"

namespace schaltix::bridge::testing {
namespace {

using nlohmann::json;

constexpr std::int64_t kLimitMs = 8000;

class PowerCutTest : public BridgeTest {
 public:
  static BridgeConfig restoring() {
    BridgeConfig c = config();
    CardRules& r = c.rules[1];
    r.interlock = {{1, 2}};
    r.maxOnMs = {{6, kLimitMs}};
    r.afterPowerCut = AfterPowerCut::restore;
    return c;
  }

 protected:
  PowerCutTest() : BridgeTest(restoring()) { ring.costMs = 20; }

  // The switching writes to `card` since the last mark().
  std::vector<CardRequest> writesTo(std::uint8_t card) const {
    std::vector<CardRequest> found;
    for (const CardRequest& r : writes())
      if (r.card == card) found.push_back(r);
    return found;
  }
  std::vector<json> restoredEvents() const {
    std::vector<json> found;
    for (const std::string& e : events()) {
      const json j = json::parse(e);
      if (j.value("event", "") == "power_cut_restored") found.push_back(j);
    }
    return found;
  }
};

// What happens between the cut and the bridge's read-back of the ring.
enum class Meanwhile {
  nothing,
  relaysKept,       // the cards lose their addresses only: set up again, they still hold on
  lentRun,          // a schaltix run takes the silent ring's line, sets it up, leaves it off
  commandForCard,   // a command for card 1 comes
  commandRefused,   // a command for card 1 while the ring is silent: refused, but newer
  commandForOther,  // a command for card 2 only
  localForCard,     // schaltixctl through the bridge switches card 1
  lineLost,         // the port goes and comes back
  limitOver,        // the cut comes late enough that relay 6's limit is over at the read-back
};

struct Before {
  const char* levels;
  const char* payload;
};
struct PowerCutCase {
  const char* name;
  std::vector<Before> before;  // on the running bridge, a second before the cut
  Meanwhile meanwhile;
  std::uint8_t restored;  // what card 1 gets back in one write; 0: nothing is written to it
};
void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

class PowerCutCases : public PowerCutTest, public ::testing::WithParamInterface<PowerCutCase> {};

TEST_P(PowerCutCases, RestoreOnlyWhatNobodyElseDecided) {
  const PowerCutCase& c = GetParam();
  start();
  for (const Before& b : c.before) send(b.levels, b.payload);
  send("card2/relay4/set", "ON");
  wait(c.meanwhile == Meanwhile::limitOver ? kLimitMs - 1000 : 1000);
  mark();
  if (c.meanwhile == Meanwhile::relaysKept) {
    for (FakeRing::Card& card : ring.cards) card.addressed = false;
  } else {
    ring.powerCut();
  }
  switch (c.meanwhile) {
    case Meanwhile::lentRun:
      // The power stays away until the ring is silent; the run comes once it is back.
      ring.silent = true;
      wait(8000);
      bridge.lendLine();
      settle();
      ring.silent = false;
      for (FakeRing::Card& card : ring.cards) card.addressed = true;
      bridge.lineReturned();
      settle();
      break;
    case Meanwhile::commandForCard:
      send("card1/relay7/set", "OFF");
      break;
    case Meanwhile::commandRefused:
      ring.silent = true;
      wait(8000);
      send("card1/relay7/set", "OFF");
      ring.silent = false;
      break;
    case Meanwhile::commandForOther:
      send("card2/relay1/set", "OFF");
      break;
    case Meanwhile::localForCard: {
      LocalRequest request;
      request.token = 7;
      request.card = 1;
      request.action = CardAction::switchOff;
      request.relays = 0x40;
      bridge.receiveLocal(request);
      settle();
      break;
    }
    case Meanwhile::lineLost:
      bridge.portLost("unplugged");
      settle();
      bridge.portOpened();
      settle();
      break;
    default:
      break;
  }
  wait(12000);
  EXPECT_TRUE(writesTo(2).empty() || c.meanwhile == Meanwhile::commandForOther)
      << "card 2 keeps the default: nothing comes back";
  std::vector<CardRequest> ons;
  for (const CardRequest& r : writesTo(1))
    if (r.action == CardAction::switchOn) ons.push_back(r);
  if (c.restored == 0) {
    EXPECT_TRUE(ons.empty()) << "relays " << int(ons.empty() ? 0 : ons.front().relays);
    EXPECT_TRUE(restoredEvents().empty());
    return;
  }
  ASSERT_EQ(ons.size(), 1u);
  EXPECT_EQ(ons.front().relays, c.restored);
  ASSERT_EQ(restoredEvents().size(), 1u);
  EXPECT_EQ(restoredEvents().front().value("card", 0), 1);
  EXPECT_NE(restoredEvents().front().value("detail", "").find("after a power cut"),
            std::string::npos);
  const std::vector<std::string> notices = bridge.takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices.front().find("card 1: relay"), std::string::npos) << notices.front();
}

const std::vector<Before> kThreeAndEight{{"card1/relay3/set", "ON"}, {"card1/relay8/set", "ON"}};

INSTANTIATE_TEST_SUITE_P(
    Table, PowerCutCases,
    ::testing::Values(
        PowerCutCase{"what_was_on_comes_back", kThreeAndEight, Meanwhile::nothing, 0x84},
        PowerCutCase{"nothing_was_on", {}, Meanwhile::nothing, 0},
        PowerCutCase{"never_an_interlocked_relay",
                     {{"card1/relay1/set", "ON"}, {"card1/relay3/set", "ON"}},
                     Meanwhile::nothing,
                     0x04},
        PowerCutCase{
            "only_an_interlocked_relay", {{"card1/relay2/set", "ON"}}, Meanwhile::nothing, 0},
        PowerCutCase{
            "never_what_a_pulse_held",
            {{"card1/relay3/set", R"({"state": "ON", "for": 60})"}, {"card1/relay8/set", "ON"}},
            Meanwhile::nothing,
            0x80},
        PowerCutCase{"a_limited_relay_within_its_limit",
                     {{"card1/relay6/set", "ON"}, {"card1/relay3/set", "ON"}},
                     Meanwhile::nothing,
                     0x24},
        PowerCutCase{"a_limited_relay_past_its_limit",
                     {{"card1/relay6/set", "ON"}, {"card1/relay3/set", "ON"}},
                     Meanwhile::limitOver,
                     0x04},
        PowerCutCase{"cards_that_kept_their_relays", kThreeAndEight, Meanwhile::relaysKept, 0},
        PowerCutCase{"a_lent_run_decides", kThreeAndEight, Meanwhile::lentRun, 0},
        PowerCutCase{"a_command_since_the_cut_wins", kThreeAndEight, Meanwhile::commandForCard, 0},
        PowerCutCase{"a_refused_command_since_the_cut_wins", kThreeAndEight,
                     Meanwhile::commandRefused, 0},
        PowerCutCase{"a_command_for_another_card", kThreeAndEight, Meanwhile::commandForOther,
                     0x84},
        PowerCutCase{"schaltixctl_since_the_cut_wins", kThreeAndEight, Meanwhile::localForCard, 0},
        PowerCutCase{"a_line_lost_meanwhile", kThreeAndEight, Meanwhile::lineLost, 0}));

// The bridge's own start knows nothing of before: whatever the cards hold, nothing is written.
TEST_F(PowerCutTest, NothingAtTheStart) {
  ring.cards[0].relays = 0x00;
  start();
  wait(12000);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(restoredEvents().empty());
}

// Relay 6 comes back and goes off when its limit, counted from when it first went on before the
// cut, is up: the cut does not give it a new limit.
TEST_F(PowerCutTest, ARestoredLimitKeepsItsFirstTime) {
  start();
  send("card1/relay6/set", "ON");
  const std::int64_t onAt = clock.ms;
  wait(500);
  ring.powerCut();
  wait(6000);
  ASSERT_EQ(restoredEvents().size(), 1u);
  ASSERT_EQ(ring.cards[0].relays & 0x20, 0x20);
  mark();
  wait(kLimitMs);
  std::optional<std::int64_t> backAt, offAt;
  for (const Held& h : history) {
    const bool six = (h.relays[0] & 0x20) != 0;
    if (!backAt && h.ms > onAt + 1000 && six) backAt = h.ms;
    if (backAt && !offAt && !six) offAt = h.ms;
  }
  ASSERT_TRUE(offAt);
  EXPECT_GE(*offAt - onAt, kLimitMs);
  EXPECT_LE(*offAt - onAt, kLimitMs + 100);
}

// A stop while the read-back is out, or once the restore is chosen but not yet sent: nothing
// comes back as the bridge goes.
class PowerCutStop : public PowerCutTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerCutStop, NothingComesBackAsTheBridgeGoes) {
  const bool beforeAnswer = GetParam();
  start();
  send("card1/relay3/set", "ON");
  wait(1000);
  ring.powerCut();
  mark();
  // The daemon's loop by hand, up to the first read after the ring's setup again.
  bool setUp = false, stopped = false;
  for (int round = 0; round < kMaxRounds && !stopped; ++round) {
    if (const std::optional<CardRequest> r = bridge.nextRequest()) {
      clock.ms += ring.costMs;
      const card::ActionResult result = ring.run(*r);
      const bool readBack = setUp && r->action == CardAction::readRelays;
      setUp |= r->action == CardAction::setUpRing && card::confirmed(result);
      if (readBack && beforeAnswer) {
        bridge.stop();
        stopped = true;
      }
      bridge.cardDone(result);
      if (readBack && !beforeAnswer) {
        bridge.stop();
        stopped = true;
      }
      continue;
    }
    const std::optional<std::int64_t> next = bridge.nextDeadline();
    ASSERT_TRUE(next);
    clock.ms = std::max(clock.ms, *next);
    bridge.tick();
  }
  ASSERT_TRUE(stopped);
  settle();
  EXPECT_TRUE(bridge.finished());
  EXPECT_TRUE(writesTo(1).empty());
  EXPECT_EQ(ring.cards[0].relays, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, PowerCutStop, ::testing::Bool());

// The pure choice: what restoreAfterPowerCut() lets through, less the limits that are over.
struct RestorableCase {
  const char* name;
  std::uint8_t before;
  std::uint8_t pulsing;
  std::optional<std::int64_t> sixOnSince;
  std::uint8_t restored;
};
void PrintTo(const RestorableCase& c, std::ostream* os) { *os << c.name; }

class RestorableCases : public ::testing::TestWithParam<RestorableCase> {};

TEST_P(RestorableCases, AtTheRestore) {
  const RestorableCase& c = GetParam();
  CardRules rules = PowerCutTest::restoring().rules[1];
  OnSince since;
  since[5] = c.sixOnSince;
  EXPECT_EQ(restorableAt(rules, c.before, c.pulsing, since, 10'000), c.restored);
  rules.afterPowerCut = AfterPowerCut::off;
  EXPECT_EQ(restorableAt(rules, c.before, c.pulsing, since, 10'000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestorableCases,
    ::testing::Values(RestorableCase{"all_but_the_group", 0xFF, 0, 9'000, 0xFC},
                      RestorableCase{"pulses_stay_off", 0xFC, 0x0C, 9'000, 0xF0},
                      RestorableCase{"a_limit_with_time_left", 0x20, 0, 2'001, 0x20},
                      RestorableCase{"a_limit_just_over", 0x20, 0, 2'000, 0},
                      RestorableCase{"a_limit_whose_start_is_unknown", 0x24, 0, std::nullopt,
                                     0x04}));

}  // namespace
}  // namespace schaltix::bridge::testing
