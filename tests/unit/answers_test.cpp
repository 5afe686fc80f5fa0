// A repeat of a command is answered as the first was, whatever has happened since.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/command_book_file.h"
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

namespace schaltix::bridge::testing {
namespace {

// A bridge that starts again with the ids its last run kept: a repeat is answered as the
// first was and not done again, whatever the clocks of the two runs.
TEST_F(BridgeTest, IdsKeptAcrossARestartAnswerTheRepeat) {
  start();
  mark();
  const std::string command = R"({"state": "TOGGLE", "id": "kept"})";
  send("card1/relay6/set", command, false, "r/1", "a");
  ASSERT_EQ(writes().size(), 1u);
  const std::string file =
      encodeIds(bridge.rememberedIds(), "bench", {clock.ms, 1'700'000'000'000});

  FakeClock later;
  later.ms = 42;  // the new process's clock starts again
  Bridge again(config(), later);
  const IdsRead read = decodeIds(file, "bench", {later.ms, 1'700'000'060'000});
  ASSERT_EQ(read.error, "");
  again.restoreIds(read.ids);
  again.brokerConnected("5");
  again.portOpened();
  std::vector<Publication> out;
  auto run = [&] {
    for (;;) {
      for (Publication& p : again.takePublications()) out.push_back(std::move(p));
      const auto request = again.nextRequest();
      if (!request) break;
      EXPECT_NE(request->action, CardAction::toggleOnce) << "the repeat was done again";
      again.cardDone(ring.run(*request));
    }
  };
  run();
  again.receive(Message{kBase + "card1/relay6/set", command, false, "r/2", "b"});
  run();
  const auto reply =
      std::find_if(out.begin(), out.end(), [](const Publication& p) { return p.topic == "r/2"; });
  ASSERT_NE(reply, out.end());
  EXPECT_EQ(reply->payload, on("r/1")[0].payload);
}

struct FileCase {
  const char* name;
  std::string text;
  const char* error;  // empty: read
  std::size_t ids;
};

class IdsFile : public ::testing::TestWithParam<FileCase> {};

const Now kNow{5'000'000, 1'700'000'600'000};

std::string entry(const char* id, std::int64_t ageMs) {
  return R"({"id":")" + std::string(id) + R"(","at":)" + std::to_string(kNow.wallMs - ageMs) +
         R"(,"asked":"3/1/1/0/0","ok":true,"reply":"{}"})";
}

std::string fileOf(const std::string& bridge, const std::string& entries) {
  return R"({"format":"schaltix-mqtt ids 1","bridge":")" + bridge + R"(","ids":[)" + entries + "]}";
}

TEST_P(IdsFile, IsTakenOnlyWhenWholeAndOurs) {
  const FileCase& c = GetParam();
  const IdsRead read = decodeIds(c.text, "bench", kNow);
  if (*c.error == '\0') {
    EXPECT_EQ(read.error, "");
  } else {
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  CommandBook book;
  book.restore(read.ids, kNow.clockMs);
  EXPECT_EQ(book.remembered(), c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdsFile,
    ::testing::Values(
        FileCase{"Fresh", fileOf("bench", entry("a", 1000) + "," + entry("b", 0)), "", 2},
        FileCase{"OlderThanTenMinutesAreLeftOut",
                 fileOf("bench", entry("old", kDedupeMs) + "," + entry("b", kDedupeMs - 1)), "", 1},
        FileCase{"FromTheFutureAreLeftOut", fileOf("bench", entry("soon", -5000)), "", 0},
        FileCase{"Truncated", fileOf("bench", entry("a", 1)).substr(0, 40), "not JSON", 0},
        FileCase{"Empty", "", "not JSON", 0},
        FileCase{"Binary", std::string("\x00\xff\x01", 3), "not JSON", 0},
        FileCase{"AnotherFormat", R"({"format":"something else","ids":[]})", "not a file", 0},
        FileCase{"AnotherBridge", fileOf("other", entry("a", 1)), "another bridge", 0},
        FileCase{"ADamagedEntry",
                 fileOf("bench", entry("a", 1) + R"(,{"id":"b","at":"yesterday"})"), "damaged", 0}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace schaltix::bridge::testing
