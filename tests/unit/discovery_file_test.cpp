// The discovery hand-overs kept across a restart: a second run of the same form hands over only
// what the first did not; anything it cannot take for a record of this bridge and form counts
// as not known, and every card is handed over again.
#include "bridge/discovery_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bridge_fixture.h"

namespace schaltix::bridge {
namespace {

using namespace schaltix::bridge::testing;

const char kHandOver[] = R"({"migrate_discovery":true})";

std::size_t handOvers(const std::vector<Publication>& seen) {
  std::size_t n = 0;
  for (const Publication& p : seen) n += p.payload == kHandOver ? 1 : 0;
  return n;
}

BridgeConfig bench(DiscoveryForm form) {
  BridgeConfig c;
  c.id = "bench";
  c.discoveryForm = form;
  return c;
}

struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // a word of it; empty: it reads
  std::size_t cards;  // taken as handed over
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadCases, OnlyARecordOfThisBridgeAndFormCounts) {
  const ReadCase& c = GetParam();
  const HandOversRead read = decodeHandOvers(c.text, bench(DiscoveryForm::device));
  if (*c.error == '\0') {
    EXPECT_EQ(read.error, "");
  } else {
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  EXPECT_EQ(read.done.count(), c.cards);
}

const std::string kDevice =
    R"({"bridge":"bench","prefix":"homeassistant","form":"device","handed_over":[0,1,2]})";

INSTANTIATE_TEST_SUITE_P(
    Table, ReadCases,
    ::testing::Values(
        ReadCase{"the_same_form", kDevice, "", 3},
        ReadCase{"as_written", encodeHandOvers(bench(DiscoveryForm::device), 0b1011), "", 3},
        ReadCase{
            "the_other_form",
            R"({"bridge":"bench","prefix":"homeassistant","form":"entity","handed_over":[0,1]})",
            "", 0},
        ReadCase{"another_bridge",
                 R"({"bridge":"shed","prefix":"homeassistant","form":"device","handed_over":[0]})",
                 "", 0},
        ReadCase{"another_prefix",
                 R"({"bridge":"bench","prefix":"ha","form":"device","handed_over":[0]})", "", 0},
        ReadCase{"cut_short", kDevice.substr(0, 30), "not JSON", 0},
        ReadCase{"empty", "", "not JSON", 0},
        ReadCase{"no_list", R"({"bridge":"bench","prefix":"homeassistant","form":"device"})",
                 "not a record", 0},
        ReadCase{"no_form_there_is",
                 R"({"bridge":"bench","prefix":"homeassistant","form":"both","handed_over":[]})",
                 "not a record", 0},
        ReadCase{
            "a_card_that_is_none",
            R"({"bridge":"bench","prefix":"homeassistant","form":"device","handed_over":[0,256]})",
            "card", 0},
        ReadCase{
            "a_card_that_is_no_number",
            R"({"bridge":"bench","prefix":"homeassistant","form":"device","handed_over":["1"]})",
            "card", 0}));

// What a first run keeps, given to a second run of the bridge: nothing is handed over again,
// but a card the first run never saw is, and a record of the other form gives nothing.
struct NextRun : BridgeTest {
  std::string firstRun() {
    ring.cards.resize(2);
    start();
    EXPECT_EQ(handOvers(seen), 2u * 8 + 1);
    return bridge.handOversText();
  }
};

TEST_F(NextRun, OfTheSameFormHandsOverOnlyWhatIsNew) {
  const std::string kept = firstRun();
  FakeClock clock2;
  Bridge next(config(), clock2);
  EXPECT_EQ(next.restoreHandOvers(kept), "");
  const std::uint64_t restored = next.handOversVersion();
  FakeRing ring2(3);
  next.brokerConnected("5");
  next.portOpened();
  std::vector<Publication> out;
  for (int round = 0; round < kMaxRounds; ++round) {
    for (Publication& p : next.takePublications()) out.push_back(std::move(p));
    const auto request = next.nextRequest();
    if (!request) break;
    next.cardDone(ring2.run(*request));
  }
  // Card 3's eight switches, and nothing of the bridge or cards 1 and 2.
  EXPECT_EQ(handOvers(out), 8u);
  for (const Publication& p : out) {
    if (p.payload == kHandOver) {
      EXPECT_NE(p.topic.find("schaltix_bench_c3_r"), std::string::npos) << p.topic;
    }
  }
  EXPECT_NE(next.handOversVersion(), restored);
}

TEST_F(NextRun, OfTheOtherFormHandsOverEverything) {
  const std::string kept = firstRun();
  FakeClock clock2;
  BridgeConfig entity = config();
  entity.discoveryForm = DiscoveryForm::entity;
  Bridge next(entity, clock2);
  EXPECT_EQ(next.restoreHandOvers(kept), "");
  FakeRing ring2(2);
  next.brokerConnected("5");
  next.portOpened();
  std::vector<Publication> out;
  for (int round = 0; round < kMaxRounds; ++round) {
    for (Publication& p : next.takePublications()) out.push_back(std::move(p));
    const auto request = next.nextRequest();
    if (!request) break;
    next.cardDone(ring2.run(*request));
  }
  // Each device config, of the bridge and of both cards, moves to the switches.
  EXPECT_EQ(handOvers(out), 3u);
}

}  // namespace
}  // namespace schaltix::bridge
