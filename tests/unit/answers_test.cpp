// A repeat of a command is answered as the first was, whatever has happened since.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge_fixture.h"

namespace schaltix::bridge::testing {
namespace {

// What happens between a command and its repeat; the repeat must get the first answer.
struct RepeatCase {
  const char* name;
  std::function<void(FakeRing&, Bridge&)> between;
};

class RepeatAfter : public BridgeTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatAfter, ARepeatGetsTheFirstAnswerWhateverTheState) {
  start();
  mark();
  const std::string command = R"({"state": "TOGGLE", "id": "again"})";
  send("card1/relay2/set", command, false, "r/1", "a");
  ASSERT_EQ(on("r/1").size(), 1u);
  ASSERT_NE(on("r/1")[0].payload.find(R"("status":"ok")"), std::string::npos);
  GetParam().between(ring, bridge);
  settle();
  send("card1/relay2/set", command, false, "r/2", "b");
  ASSERT_EQ(on("r/2").size(), 1u);
  EXPECT_EQ(on("r/2")[0].payload, on("r/1")[0].payload);
  EXPECT_EQ(on("r/2")[0].correlationData, "b");
  EXPECT_EQ(writes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepeatAfter,
    ::testing::Values(RepeatCase{"LineDown", [](FakeRing&, Bridge& b) { b.portLost("unplugged"); }},
                      RepeatCase{
                          "RingSilent",
                          [](FakeRing& r, Bridge& b) {
                            r.silent = true;
                            b.receive(Message{kBase + "bridge/request/rescan", "", false, "", ""});
                          }},
                      RepeatCase{"Stopping", [](FakeRing&, Bridge& b) { b.stop(); }},
                      RepeatCase{"LineLent", [](FakeRing&, Bridge& b) { b.lendLine(); }}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace schaltix::bridge::testing
