// card<N>/info as the page reads it: the card's rules under "rules", in seconds, each key only
// where the card has one, and no "rules" at all for a card that carries none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/payloads.h"

namespace schaltix::bridge {
namespace {

using nlohmann::json;

const std::vector<std::string> kRelays{"Up", "Down", "", "", "Pump", "", "", ""};

json infoOf(const CardRules* rules) {
  return json::parse(cardInfoJson(1, "Shed", 11, std::nullopt, kRelays, rules));
}

CardRules shed() {
  CardRules r;
  r.interlock = {{3, 4}};
  r.interlockPauseMs = 500;
  r.maxOnMs = {{5, 2000}, {6, 1500}};
  r.covers = {{"shutter", 1, 2, 3000, "shutter"}, {"gate", 7, 8, 12500, ""}};
  return r;
}

struct RulesCase {
  const char* name;
  CardRules rules;
  const char* want;  // the "rules" key, or "" for none
};
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class CardInfoRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(CardInfoRules, SayWhatTheCardCarries) {
  const json info = infoOf(&GetParam().rules);
  EXPECT_EQ(info["card"], 1);
  EXPECT_EQ(info["name"], "Shed");
  EXPECT_EQ(info["relays"][4], "Pump");
  if (std::string(GetParam().want).empty())
    EXPECT_FALSE(info.contains("rules")) << info.dump();
  else
    EXPECT_EQ(info["rules"], json::parse(GetParam().want)) << info.dump();
}

CardRules withPause(CardRules r, std::int64_t ms) {
  r.interlockPauseMs = ms;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardInfoRules,
    ::testing::Values(
        RulesCase{"none", CardRules{}, ""},
        // A pause with no group or cover to pause has nothing to say.
        RulesCase{"a_pause_alone", withPause(CardRules{}, 2000), ""},
        RulesCase{"everything", shed(),
                  R"({"interlock": [[3, 4]], "interlock_pause": 0.5,
                      "max_on": {"5": 2, "6": 1.5}, "after_power_cut": "off",
                      "covers": [{"name": "shutter", "open": 1, "close": 2, "travel": 3,
                                  "device_class": "shutter"},
                                 {"name": "gate", "open": 7, "close": 8, "travel": 12.5}]})"},
        RulesCase{"an_interlock", CardRules{{{1, 2}, {5, 6, 7}}, 250, {}, AfterPowerCut::off, {}},
                  R"({"interlock": [[1, 2], [5, 6, 7]], "interlock_pause": 0.25,
                      "after_power_cut": "off"})"},
        RulesCase{"a_limit", CardRules{{}, 500, {{8, 1800000}}, AfterPowerCut::off, {}},
                  R"({"max_on": {"8": 1800}, "after_power_cut": "off"})"},
        RulesCase{"restore", CardRules{{}, 500, {}, AfterPowerCut::restore, {}},
                  R"({"after_power_cut": "restore"})"},
        // A cover's pair is an interlock of its own: its pause is said without a group.
        RulesCase{"a_cover",
                  CardRules{{}, 0, {}, AfterPowerCut::off, {{"awning", 4, 3, 60000, "awning"}}},
                  R"({"interlock_pause": 0, "after_power_cut": "off",
                      "covers": [{"name": "awning", "open": 4, "close": 3, "travel": 60,
                                  "device_class": "awning"}]})"}));

TEST(CardInfo, WithoutRulesItIsAsBefore) {
  EXPECT_EQ(cardInfoJson(2, "Card", 11, 3, kRelays),
            R"({"card":2,"name":"Card","firmware":11,"options":3,)"
            R"("relays":["Up","Down","","","Pump","","",""]})");
}

}  // namespace
}  // namespace schaltix::bridge
