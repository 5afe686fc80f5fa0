// The discovery hand-overs' file in the state directory: written once a hand-over was done, read
// by the next start, and a file that does not read said and taken as not known.
#include "daemon/hand_over_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace schaltix::daemon {
namespace {

struct StillClock : bridge::Clock {
  std::int64_t nowMs() override { return 1000; }
};

bridge::BridgeConfig bench() {
  bridge::BridgeConfig c;
  c.id = "bench";
  return c;
}

// The hand-overs a bridge sends once the broker is there: the bridge's own, as no card is found.
std::size_t handOversAtConnect(bridge::Bridge& b) {
  b.brokerConnected("5");
  std::size_t n = 0;
  for (const bridge::Publication& p : b.takePublications())
    n += p.payload == R"({"migrate_discovery":true})" ? 1 : 0;
  return n;
}

class HandOverStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/hand-overs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string file() const {
    std::ifstream in(dir_ + "/discovery.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  StillClock clock_;
  std::string dir_;
};

TEST_F(HandOverStoreTest, TheNextStartOfTheSameFormHandsNothingOver) {
  bridge::Bridge first(bench(), clock_);
  HandOverStore store(dir_);
  EXPECT_EQ(store.load(first), "");
  EXPECT_EQ(store.keep(first), "");
  EXPECT_EQ(file(), "");  // nothing done, nothing written
  EXPECT_EQ(handOversAtConnect(first), 1u);
  EXPECT_EQ(store.keep(first), "");
  EXPECT_NE(file().find(R"("form":"device")"), std::string::npos) << file();

  bridge::Bridge second(bench(), clock_);
  HandOverStore again(dir_);
  EXPECT_EQ(again.load(second), "");
  EXPECT_EQ(handOversAtConnect(second), 0u);

  bridge::BridgeConfig entity = bench();
  entity.discoveryForm = bridge::DiscoveryForm::entity;
  bridge::Bridge third(entity, clock_);
  HandOverStore once_more(dir_);
  EXPECT_EQ(once_more.load(third), "");
  EXPECT_EQ(handOversAtConnect(third), 1u);
  EXPECT_EQ(once_more.keep(third), "");
  EXPECT_NE(file().find(R"("form":"entity")"), std::string::npos) << file();
}

TEST_F(HandOverStoreTest, ABrokenFileIsSaidAndNotKnown) {
  std::ofstream(dir_ + "/discovery.json") << R"({"bridge":"bench","prefix":"homea)";
  bridge::Bridge b(bench(), clock_);
  HandOverStore store(dir_);
  const std::string said = store.load(b);
  EXPECT_NE(said.find("not known"), std::string::npos) << said;
  EXPECT_NE(said.find(dir_ + "/discovery.json: it is not JSON"), std::string::npos) << said;
  EXPECT_EQ(handOversAtConnect(b), 1u);
  EXPECT_EQ(store.keep(b), "");
  EXPECT_NE(file().find(R"("handed_over":[0])"), std::string::npos) << file();
}

TEST_F(HandOverStoreTest, WithoutAStateDirectoryEveryStartHandsOver) {
  for (int run = 0; run < 2; ++run) {
    bridge::Bridge b(bench(), clock_);
    HandOverStore store("");
    EXPECT_EQ(store.load(b), "");
    EXPECT_EQ(handOversAtConnect(b), 1u);
    EXPECT_EQ(store.keep(b), "");
  }
}

TEST_F(HandOverStoreTest, AFileThatCannotBeWrittenIsSaidOnce) {
  bridge::Bridge b(bench(), clock_);
  HandOverStore store(dir_ + "/gone");
  EXPECT_EQ(store.load(b), "");
  EXPECT_EQ(handOversAtConnect(b), 1u);
  const std::string said = store.keep(b);
  EXPECT_NE(said.find("cannot keep the discovery hand-overs in " + dir_ + "/gone/discovery.json"),
            std::string::npos)
      << said;
  EXPECT_EQ(store.keep(b), "");
}

}  // namespace
}  // namespace schaltix::daemon
