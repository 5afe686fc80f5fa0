// The safety rules in virtual time: what a config may say, the interlock's frames, a broken
// group found by a read, time limits, covers, and what comes back after a power cut.
#include "bridge/relay_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/relay_rules_cover.h"
#include "bridge/relay_rules_interlock.h"
#include "bridge/relay_rules_limits.h"
#include "case_name.h"

namespace schaltix::bridge {
namespace {

int count(std::uint8_t relays) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += (relays >> i) & 1;
  return n;
}

bool holds(const std::vector<std::uint8_t>& groups, std::uint8_t relays) {
  for (const std::uint8_t g : groups)
    if (count(relays & g) >= 2) return false;
  return true;
}

CoverRules cover(const char* name, int open, int close, std::int64_t travelMs = 25000,
                 const char* deviceClass = "") {
  return CoverRules{name, open, close, travelMs, deviceClass};
}

// --- the settings ----------------------------------------------------------------------------

struct RulesCase {
  const char* name;
  CardRules rules;
  const char* error;  // "": fine; else a part of the message, which names the key
};
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

CardRules withGroups(std::vector<std::vector<int>> groups) {
  CardRules r;
  r.interlock = std::move(groups);
  return r;
}
CardRules withPause(std::int64_t ms) {
  CardRules r = withGroups({{1, 2}});
  r.interlockPauseMs = ms;
  return r;
}
CardRules withLimit(int relay, std::int64_t ms) {
  CardRules r;
  r.maxOnMs[relay] = ms;
  return r;
}
CardRules withCovers(std::vector<CoverRules> covers, std::vector<std::vector<int>> groups = {}) {
  CardRules r = withGroups(std::move(groups));
  r.covers = std::move(covers);
  return r;
}

class CheckRules : public ::testing::TestWithParam<RulesCase> {};
TEST_P(CheckRules, NamesTheKey) {
  const std::string error = checkRules(GetParam().rules, "card.1");
  if (*GetParam().error == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, CheckRules,
    ::testing::Values(
        RulesCase{"none", CardRules{}, ""},
        RulesCase{"two_groups", withGroups({{1, 2}, {3, 4, 5}}), ""},
        RulesCase{"relay_in_two_groups", withGroups({{1, 2}, {2, 3}}),
                  "'card.1.interlock': relay 2 is in two groups"},
        RulesCase{"relay_twice_in_a_group", withGroups({{1, 1}}),
                  "'card.1.interlock': relay 1 is twice"},
        RulesCase{"group_of_one", withGroups({{3}}), "'card.1.interlock': a group holds two"},
        RulesCase{"relay_9", withGroups({{1, 9}}), "'card.1.interlock': 9 is no relay"},
        RulesCase{"relay_0", withGroups({{0, 1}}), "'card.1.interlock': 0 is no relay"},
        RulesCase{"pause_60_s", withPause(60000), ""}, RulesCase{"pause_none", withPause(0), ""},
        RulesCase{"pause_over_60_s", withPause(60001), "'card.1.interlock_pause'"},
        RulesCase{"pause_below_0", withPause(-1), "'card.1.interlock_pause'"},
        RulesCase{"limit", withLimit(5, 1800000), ""},
        RulesCase{"limit_0", withLimit(5, 0), "'card.1.max_on.5' is a number of seconds above 0"},
        RulesCase{"limit_over_a_week", withLimit(5, kMaxOnLimitMs + 1), "'card.1.max_on.5'"},
        RulesCase{"limit_of_relay_9", withLimit(9, 1000), "'card.1.max_on.9': relays are 1 to 8"},
        RulesCase{"cover", withCovers({cover("shutter", 1, 2, 25000, "shutter")}, {{3, 4}}), ""},
        RulesCase{"cover_relay_in_a_group", withCovers({cover("shutter", 1, 2)}, {{2, 3}}),
                  "'card.1.cover.shutter.close': relay 2 is in an interlock group already"},
        RulesCase{"relay_in_two_covers", withCovers({cover("a", 1, 2), cover("b", 3, 1)}),
                  "'card.1.cover.b.close': relay 1 is in cover a already"},
        RulesCase{"cover_one_relay", withCovers({cover("gate", 4, 4)}),
                  "'card.1.cover.gate': open and close are two relays"},
        RulesCase{"cover_relay_9", withCovers({cover("gate", 9, 4)}),
                  "'card.1.cover.gate.open' is a relay from 1 to 8"},
        RulesCase{"cover_travel_0", withCovers({cover("gate", 3, 4, 0)}),
                  "'card.1.cover.gate.travel'"},
        RulesCase{"cover_class", withCovers({cover("gate", 3, 4, 1000, "door")}), ""},
        RulesCase{"cover_bad_class", withCovers({cover("gate", 3, 4, 1000, "Shutter")}),
                  "'card.1.cover.gate.device_class' is one of"},
        RulesCase{"cover_bad_name", withCovers({cover("the gate", 3, 4)}),
                  "'card.1.cover.the gate': a cover's name"}),
    CaseName());

TEST(RelayRules, CoversAreInterlocksOfTheirOwn) {
  CardRules r = withCovers({cover("shutter", 1, 2), cover("gate", 8, 6)}, {{3, 4, 5}});
  EXPECT_EQ(interlockGroups(r), (std::vector<std::uint8_t>{0x1C, 0x03, 0xA0}));
  EXPECT_FALSE(noRules(r));
  EXPECT_TRUE(noRules(CardRules{}));
  CardRules restore;
  restore.afterPowerCut = AfterPowerCut::restore;
  EXPECT_FALSE(noRules(restore));
}

// --- the interlock ---------------------------------------------------------------------------

const std::vector<std::uint8_t> kGroups{0x03, 0x0C};  // relays 1+2, 3+4
constexpr std::int64_t kPause = 500;
constexpr std::int64_t kNow = 100000;

struct PlanCase {
  const char* name;
  std::uint8_t confirmed;
  Ask ask;
  std::vector<Frame> frames;
  std::uint8_t switchedOff = 0;
  const char* refused = nullptr;  // a part of the error
  int offAgoRelay = 0;            // a relay that went off `offAgoMs` before now
  std::int64_t offAgoMs = 0;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Interlock : public ::testing::TestWithParam<PlanCase> {};
TEST_P(Interlock, PlansFramesThatHoldTheRule) {
  const PlanCase& c = GetParam();
  OffTimes offAt;
  if (c.offAgoRelay != 0) offAt[c.offAgoRelay - 1] = kNow - c.offAgoMs;
  const InterlockPlan plan = planInterlock(kGroups, kPause, c.confirmed, c.ask, kNow, offAt);
  if (c.refused != nullptr) {
    EXPECT_TRUE(plan.refused);
    EXPECT_NE(plan.error.find(c.refused), std::string::npos) << plan.error;
    EXPECT_TRUE(plan.frames.empty());
    return;
  }
  EXPECT_FALSE(plan.refused) << plan.error;
  ASSERT_EQ(plan.frames.size(), c.frames.size());
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(plan.frames[i].relays, c.frames[i].relays) << i;
    EXPECT_EQ(plan.frames[i].waitMs, c.frames[i].waitMs) << i;
  }
  EXPECT_EQ(plan.switchedOff, c.switchedOff);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Interlock,
    ::testing::Values(
        PlanCase{"on_alone", 0x00, {AskKind::on, 0x01}, {{0x01, 0}}},
        PlanCase{"on_the_other_goes_off_first",
                 0x01,
                 {AskKind::on, 0x02},
                 {{0x00, 0}, {0x02, kPause}},
                 0x01},
        PlanCase{"others_stay_as_they_are",
                 0x11,
                 {AskKind::on, 0x02},
                 {{0x10, 0}, {0x12, kPause}},
                 0x01},
        PlanCase{"on_both", 0x00, {AskKind::on, 0x03}, {}, 0, "relays 1 and 2 are interlocked"},
        PlanCase{"set_both", 0x00, {AskKind::set, 0x13}, {}, 0, "relays 1 and 2"},
        PlanCase{"set_the_other", 0x01, {AskKind::set, 0x02}, {{0x00, 0}, {0x02, kPause}}},
        PlanCase{"set_apart", 0x00, {AskKind::set, 0x05}, {{0x05, 0}}},
        PlanCase{
            "toggle_the_other", 0x01, {AskKind::toggle, 0x02}, {{0x00, 0}, {0x02, kPause}}, 0x01},
        PlanCase{"toggle_both_ways", 0x01, {AskKind::toggle, 0x03}, {{0x00, 0}, {0x02, kPause}}},
        PlanCase{"toggle_both_on", 0x00, {AskKind::toggle, 0x03}, {}, 0, "relays 1 and 2"},
        PlanCase{"off", 0x05, {AskKind::off, 0x01}, {{0x04, 0}}},
        PlanCase{"on_what_is_on", 0x01, {AskKind::on, 0x01}, {}},
        PlanCase{
            "two_groups_at_once", 0x0A, {AskKind::on, 0x05}, {{0x00, 0}, {0x05, kPause}}, 0x0A},
        PlanCase{"pause_not_over", 0x00, {AskKind::on, 0x02}, {{0x02, 300}}, 0, nullptr, 1, 200},
        PlanCase{"pause_over", 0x00, {AskKind::on, 0x02}, {{0x02, 0}}, 0, nullptr, 1, 600},
        PlanCase{"pause_holds_only_the_group",
                 0x00,
                 {AskKind::on, 0x12},
                 {{0x10, 0}, {0x12, 300}},
                 0,
                 nullptr,
                 1,
                 200},
        PlanCase{
            "the_same_relay_again", 0x00, {AskKind::on, 0x01}, {{0x01, 0}}, 0, nullptr, 1, 100},
        PlanCase{"outside_every_group", 0x00, {AskKind::on, 0xF0}, {{0xF0, 0}}}),
    CaseName());

// Every command on every card state that holds the rule: never a frame with two of a group on,
// the end as asked, and between one relay of a group and another the group off for the pause.
TEST(Interlock, EveryAskOnEveryStateHoldsTheRule) {
  const std::vector<std::uint8_t> groups{0x03, 0x1C};
  int plans = 0;
  for (int confirmed = 0; confirmed < 256; ++confirmed) {
    if (!holds(groups, static_cast<std::uint8_t>(confirmed))) continue;
    for (const AskKind kind : {AskKind::set, AskKind::on, AskKind::off, AskKind::toggle}) {
      for (int relays = 0; relays < 256; ++relays) {
        const Ask ask{kind, static_cast<std::uint8_t>(relays)};
        const InterlockPlan plan = planInterlock(
            groups, kPause, static_cast<std::uint8_t>(confirmed), ask, kNow, OffTimes{});
        if (plan.refused) {
          EXPECT_TRUE(kind != AskKind::off) << confirmed << " " << relays;
          continue;
        }
        ++plans;
        std::uint8_t before = static_cast<std::uint8_t>(confirmed);
        for (const Frame& f : plan.frames) {
          ASSERT_TRUE(holds(groups, f.relays)) << confirmed << " " << relays;
          for (const std::uint8_t g : groups) {
            // A relay of the group goes on while another was on before this frame: never.
            const auto newcomer = static_cast<std::uint8_t>(f.relays & g & ~before);
            if (newcomer != 0) {
              EXPECT_EQ(before & g & ~newcomer, 0) << confirmed << " " << relays;
            }
            // ... and when one was on at the start, the pause came first.
            if (newcomer != 0 && (confirmed & g & ~newcomer) != 0) {
              EXPECT_GE(f.waitMs, kPause) << confirmed << " " << relays;
            }
          }
          before = f.relays;
        }
        const std::uint8_t end =
            plan.frames.empty() ? static_cast<std::uint8_t>(confirmed) : plan.frames.back().relays;
        if (kind == AskKind::set) {
          EXPECT_EQ(end, relays);
        }
        if (kind == AskKind::on) {
          EXPECT_EQ(end & relays, relays);
        }
        if (kind == AskKind::off) {
          EXPECT_EQ(end & relays, 0);
        }
        // What the rule switched off is said: nothing else went off that was not named.
        if (kind != AskKind::set) {
          EXPECT_EQ(confirmed & ~end & ~relays, plan.switchedOff) << confirmed << " " << relays;
        }
      }
    }
  }
  EXPECT_GT(plans, 0);
}

struct BrokenCase {
  std::uint8_t read;
  bool broken;
  std::uint8_t relays;
  const char* why;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << int(c.read); }
class BrokenGroups : public ::testing::TestWithParam<BrokenCase> {};
TEST_P(BrokenGroups, GoOffWhole) {
  const auto off = brokenGroups({0x03, 0x1C}, GetParam().read);
  ASSERT_EQ(off.has_value(), GetParam().broken);
  if (!off) return;
  EXPECT_EQ(off->relays, GetParam().relays);
  EXPECT_EQ(off->switchedOff, GetParam().read & ~GetParam().relays);
  EXPECT_NE(off->why.find(GetParam().why), std::string::npos) << off->why;
}
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenGroups,
    ::testing::Values(BrokenCase{0x00, false, 0, ""}, BrokenCase{0x05, false, 0, ""},
                      BrokenCase{0x03, true, 0x00, "relays 1 and 2 were on"},
                      BrokenCase{0xE3, true, 0xE0, "relays 1 and 2"},
                      BrokenCase{0x0D, true, 0x01, "relays 3 and 4"},
                      BrokenCase{0x1F, true, 0x00, "relays 1, 2, 3, 4 and 5"}));

// --- time limits -----------------------------------------------------------------------------

struct Seen {
  std::int64_t atMs;
  std::uint8_t relays;
};
struct LimitCase {
  const char* name;
  std::vector<Seen> reads;
  std::optional<std::int64_t> deadline;
  std::uint8_t dueAtDeadline;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
class Limits : public ::testing::TestWithParam<LimitCase> {};
TEST_P(Limits, CountFromWhenTheRelayWasFirstSeenOn) {
  OnLimits limits({{5, 2000}, {6, 1000}});
  for (const Seen& s : GetParam().reads) limits.seen(s.relays, s.atMs);
  EXPECT_EQ(limits.nextDeadline(), GetParam().deadline);
  if (!GetParam().deadline) return;
  EXPECT_EQ(limits.due(*GetParam().deadline - 1), 0);
  EXPECT_EQ(limits.due(*GetParam().deadline), GetParam().dueAtDeadline);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(LimitCase{"none_on", {{0, 0x00}}, std::nullopt, 0},
                      LimitCase{"unlimited_on", {{0, 0x0F}}, std::nullopt, 0},
                      LimitCase{"on", {{100, 0x10}}, 2100, 0x10},
                      LimitCase{"still_on", {{100, 0x10}, {1500, 0x10}}, 2100, 0x10},
                      LimitCase{
                          "off_and_on_again", {{0, 0x10}, {1000, 0x00}, {1500, 0x10}}, 3500, 0x10},
                      LimitCase{"found_on_at_a_later_read", {{0, 0x00}, {4000, 0x10}}, 6000, 0x10},
                      LimitCase{"the_shorter_first", {{0, 0x30}}, 1000, 0x20},
                      LimitCase{"then_the_other", {{0, 0x30}, {1000, 0x10}}, 2000, 0x10},
                      LimitCase{"both_at_once", {{0, 0x10}, {1000, 0x30}}, 2000, 0x30}),
    CaseName());

TEST(Limits, APulseLongerThanTheLimitIsCutAtIt) {
  const OnLimits limits({{5, 2000}, {6, 1000}});
  EXPECT_EQ(limits.pulseMs(0x10, 5000), 2000);
  EXPECT_EQ(limits.pulseMs(0x10, 1500), 1500);
  EXPECT_EQ(limits.pulseMs(0x30, 5000), 1000);
  EXPECT_EQ(limits.pulseMs(0x01, 5000), 5000);
  EXPECT_EQ(limits.limitMs(5), 2000);
  EXPECT_EQ(limits.limitMs(1), std::nullopt);
}

// --- covers ----------------------------------------------------------------------------------

constexpr std::int64_t kTravel = 3000;

struct CoverStep {
  std::int64_t atMs;
  std::optional<CoverCommand> command;  // none: time passes
  CoverMotor motor;
  const char* state;
  std::optional<double> position;
  const char* refused = "";
};
struct CoverCase {
  const char* name;
  std::optional<double> restored;
  std::vector<CoverStep> steps;
};
void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

constexpr CoverCommand kOpen{CoverCommand::Kind::open, 0};
constexpr CoverCommand kClose{CoverCommand::Kind::close, 0};
constexpr CoverCommand kStop{CoverCommand::Kind::stop, 0};
constexpr CoverCommand at(int position) { return {CoverCommand::Kind::position, position}; }
constexpr CoverMotor kOff = CoverMotor::off;
constexpr CoverMotor kUp = CoverMotor::opening;
constexpr CoverMotor kDown = CoverMotor::closing;

class Cover : public ::testing::TestWithParam<CoverCase> {};
TEST_P(Cover, RunsByTime) {
  CoverMotion cover(kTravel, kPause, GetParam().restored);
  for (const CoverStep& step : GetParam().steps) {
    // The machine is woken at each deadline on the way, as the bridge wakes it.
    while (cover.nextDeadline() && *cover.nextDeadline() <= step.atMs)
      cover.tick(*cover.nextDeadline());
    cover.tick(step.atMs);
    if (step.command) {
      EXPECT_EQ(cover.command(*step.command, step.atMs), step.refused);
    }
    EXPECT_EQ(cover.motor(), step.motor) << "at " << step.atMs;
    EXPECT_EQ(cover.stateText(step.atMs), step.state) << "at " << step.atMs;
    const std::optional<double> position = cover.position(step.atMs);
    ASSERT_EQ(position.has_value(), step.position.has_value()) << "at " << step.atMs;
    if (position) {
      EXPECT_NEAR(*position, *step.position, 0.1) << "at " << step.atMs;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, Cover,
    ::testing::Values(
        // Unknown until a full travel, which runs a tenth longer to reach the stop.
        CoverCase{"open_from_unknown",
                  std::nullopt,
                  {{0, std::nullopt, kOff, "stopped", std::nullopt},
                   {0, kOpen, kUp, "opening", std::nullopt},
                   {3299, std::nullopt, kUp, "opening", std::nullopt},
                   {3300, std::nullopt, kOff, "open", 100}}},
        CoverCase{"close_from_open",
                  100,
                  {{0, kClose, kDown, "closing", 100},
                   {1500, std::nullopt, kDown, "closing", 50},
                   {3000, std::nullopt, kDown, "closing", 0},
                   {3300, std::nullopt, kOff, "closed", 0}}},
        CoverCase{"open_when_open", 100, {{0, kOpen, kOff, "open", 100}}},
        CoverCase{"to_a_position",
                  0,
                  {{0, at(50), kUp, "opening", 0},
                   {1500, std::nullopt, kOff, "stopped", 50},
                   {2000, at(20), kDown, "closing", 50},
                   {2900, std::nullopt, kOff, "stopped", 20}}},
        CoverCase{"a_position_when_unknown",
                  std::nullopt,
                  {{0, at(50), kOff, "stopped", std::nullopt,
                    "its position is unknown until it has opened or closed all the way"}}},
        CoverCase{"a_position_out_of_range",
                  0,
                  {{0, at(101), kOff, "closed", 0, "a position is 0 to 100"}}},
        CoverCase{"position_100_is_open_to_the_stop",
                  50,
                  {{0, at(100), kUp, "opening", 50},
                   {1799, std::nullopt, kUp, "opening", 100},
                   {1800, std::nullopt, kOff, "open", 100}}},
        CoverCase{"stop",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1000, kStop, kOff, "stopped", 33.3},
                   {5000, std::nullopt, kOff, "stopped", 33.3}}},
        CoverCase{"stop_when_unknown",
                  std::nullopt,
                  {{0, kClose, kDown, "closing", std::nullopt},
                   {1000, kStop, kOff, "stopped", std::nullopt}}},
        // A reversal passes through the pause, off.
        CoverCase{"reversal",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1500, kClose, kOff, "closing", 50},
                   {1999, std::nullopt, kOff, "closing", 50},
                   {2000, std::nullopt, kDown, "closing", 50},
                   {3500, std::nullopt, kDown, "closing", 0},
                   {3800, std::nullopt, kOff, "closed", 0}}},
        CoverCase{"stop_then_the_other_way",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1500, kStop, kOff, "stopped", 50},
                   {1600, kClose, kOff, "closing", 50},
                   {2000, std::nullopt, kDown, "closing", 50}}},
        CoverCase{"stop_then_the_same_way",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1500, kStop, kOff, "stopped", 50},
                   {1600, kOpen, kUp, "opening", 50},
                   {3399, std::nullopt, kUp, "opening", 100},
                   {3400, std::nullopt, kOff, "open", 100}}},
        CoverCase{"stop_in_the_pause",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1500, kClose, kOff, "closing", 50},
                   {1700, kStop, kOff, "stopped", 50},
                   {2500, std::nullopt, kOff, "stopped", 50}}},
        CoverCase{"changed_mind_in_the_pause",
                  0,
                  {{0, kOpen, kUp, "opening", 0},
                   {1500, kClose, kOff, "closing", 50},
                   {1700, kOpen, kOff, "opening", 50},
                   {2000, std::nullopt, kUp, "opening", 50}}},
        CoverCase{"the_same_command_twice_runs_on",
                  std::nullopt,
                  {{0, kOpen, kUp, "opening", std::nullopt},
                   {1000, kOpen, kUp, "opening", std::nullopt},
                   {3300, std::nullopt, kOff, "open", 100}}}),
    CaseName());

// Commands at odd moments, in any order: the motor never runs one way right after the other
// without the pause between, and a known position stays within 0-100.
TEST(Cover, NoOrderOfCommandsReversesWithoutThePause) {
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  };
  for (int run = 0; run < 200; ++run) {
    CoverMotion cover(kTravel, kPause, run % 2 == 0 ? std::optional<double>(0) : std::nullopt);
    std::int64_t t = 0;
    CoverMotor was = CoverMotor::off;
    CoverMotor lastWay = CoverMotor::off;
    std::int64_t offSince = -kPause;
    auto observe = [&](std::int64_t now) {
      const CoverMotor m = cover.motor();
      if (m != was) {
        if (m == CoverMotor::off) {
          offSince = now;
          lastWay = was;
        } else if (was == CoverMotor::off && lastWay != CoverMotor::off && m != lastWay) {
          EXPECT_GE(now - offSince, kPause) << "run " << run << " at " << now;
        } else if (was != CoverMotor::off) {
          ADD_FAILURE() << "from one way to the other at once, run " << run << " at " << now;
        }
        was = m;
      }
      if (const auto p = cover.position(now)) {
        EXPECT_GE(*p, 0);
        EXPECT_LE(*p, 100);
      }
    };
    for (int step = 0; step < 40; ++step) {
      const std::int64_t later = t + next(2000);
      while (cover.nextDeadline() && *cover.nextDeadline() <= later) {
        t = *cover.nextDeadline();
        cover.tick(t);
        observe(t);
      }
      t = later;
      const CoverCommand commands[] = {kOpen, kClose, kStop, at(static_cast<int>(next(101)))};
      cover.command(commands[next(4)], t);
      observe(t);
    }
  }
}

// The motor's way as frames on the card, through the pair's interlock: OPEN switches the open
// relay on and the close relay off, a reversal passes through the pause, STOP both off.
TEST(Cover, DrivesItsRelaysThroughTheInterlock) {
  CardRules rules = withCovers({cover("shutter", 1, 2, kTravel)});
  rules.interlockPauseMs = kPause;
  const CoverRules& shutter = rules.covers[0];
  const std::vector<std::uint8_t> groups = interlockGroups(rules);
  OffTimes offAt;
  auto plan = [&](std::uint8_t confirmed, CoverMotor motor) {
    return planInterlock(groups, kPause, confirmed, coverAsk(shutter, motor), kNow, offAt);
  };
  auto relays = [](const InterlockPlan& p) {
    std::vector<std::pair<int, std::int64_t>> frames;
    for (const Frame& f : p.frames) frames.push_back({f.relays, f.waitMs});
    return frames;
  };
  using Frames = std::vector<std::pair<int, std::int64_t>>;
  EXPECT_EQ(relays(plan(0x00, CoverMotor::opening)), (Frames{{0x01, 0}}));
  EXPECT_EQ(relays(plan(0x82, CoverMotor::opening)), (Frames{{0x80, 0}, {0x81, kPause}}));
  EXPECT_EQ(relays(plan(0x01, CoverMotor::closing)), (Frames{{0x00, 0}, {0x02, kPause}}));
  EXPECT_EQ(relays(plan(0x81, CoverMotor::off)), (Frames{{0x80, 0}}));
  EXPECT_EQ(relays(plan(0x00, CoverMotor::off)), Frames{});
  // The machine waited out the pause already: the card is not made to wait again.
  offAt[0] = kNow - kPause;
  EXPECT_EQ(relays(plan(0x00, CoverMotor::closing)), (Frames{{0x02, 0}}));
}

// --- after a power cut -----------------------------------------------------------------------

TEST(AfterPowerCut, RestoresWhatWasOnButInterlocksCoversAndPulses) {
  CardRules rules = withCovers({cover("shutter", 3, 4)}, {{1, 2}});
  EXPECT_EQ(restoreAfterPowerCut(rules, 0xFF, 0x20), 0);
  rules.afterPowerCut = AfterPowerCut::restore;
  EXPECT_EQ(restoreAfterPowerCut(rules, 0xFF, 0x20), 0xD0);
  EXPECT_EQ(restoreAfterPowerCut(rules, 0x11, 0x00), 0x10);
  EXPECT_EQ(restoreAfterPowerCut(rules, 0x00, 0x00), 0x00);
}

}  // namespace
}  // namespace schaltix::bridge
