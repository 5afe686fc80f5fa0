// Who gets the line, in which order and how soon: the rule of turns as a table, the polls'
// timing, the order of the broker's commands and the local requests together, what a lost line
// leaves of pulses and ids, and whole rings driven in virtual time under loads that once
// starved the commands or the publishing.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/turns.h"
#include "bridge_fixture.h"

namespace schaltix::bridge {
namespace {

using namespace schaltix::bridge::testing;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- the rule of turns --------------------------------------------------------------------

struct TurnCase {
  const char* name;
  Waiting waiting;
  TurnKind expected;
};

std::ostream& operator<<(std::ostream& os, const TurnCase& c) { return os << c.name; }

class Turns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(Turns, GoToWhoseTurnItIs) { EXPECT_EQ(nextTurn(GetParam().waiting), GetParam().expected); }

constexpr TurnKind kCommand = TurnKind::command;
constexpr TurnKind kLocal = TurnKind::local;
constexpr TurnKind kPoll = TurnKind::poll;

INSTANTIATE_TEST_SUITE_P(
    Table, Turns,
    ::testing::Values(
        TurnCase{"nothing", {}, TurnKind::none},
        TurnCase{"a_due_pulse_end_before_everything",
                 {true, true, 1, 2, true, TurnKind::command},
                 TurnKind::pulseEnd},
        TurnCase{
            "the_read_back_before_commands", {false, true, 1, 2, true, kPoll}, TurnKind::readBack},
        TurnCase{"the_oldest_command_first", {false, false, 1, 2, false, kCommand}, kCommand},
        TurnCase{"an_older_local_request_first", {false, false, 5, 2, false, kLocal}, kLocal},
        TurnCase{
            "commands_before_a_due_poll", {false, false, 1, {}, true, TurnKind::none}, kCommand},
        TurnCase{"commands_before_a_due_poll_after_a_pulse_end",
                 {false, false, {}, 3, true, TurnKind::pulseEnd},
                 kLocal},
        TurnCase{"a_due_poll_after_a_command", {false, false, 1, {}, true, kCommand}, kPoll},
        TurnCase{"a_due_poll_after_a_local_request", {false, false, {}, 1, true, kLocal}, kPoll},
        TurnCase{"never_two_poll_parts_while_commands_wait",
                 {false, false, 7, {}, true, kPoll},
                 kCommand},
        TurnCase{"nor_a_poll_part_after_the_read_back",
                 {false, false, {}, 7, true, TurnKind::readBack},
                 kLocal},
        TurnCase{
            "poll_parts_in_a_row_when_nobody_waits", {false, false, {}, {}, true, kPoll}, kPoll}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PollPlan, IsTimedFromTheEndOfTheLastPoll) {
  PollPlan plan(200);
  EXPECT_FALSE(plan.nextAt());
  plan.readBack();
  EXPECT_TRUE(plan.broadcastDue(0));
  plan.broadcastStarted(0);
  EXPECT_FALSE(plan.broadcastDue(10'000));  // cards are still being read
  plan.ended(900);
  EXPECT_EQ(plan.nextAt(), 1100);
  EXPECT_FALSE(plan.broadcastDue(1099));
  EXPECT_TRUE(plan.broadcastDue(1100));
}

TEST(PollPlan, RequestsCoalesceAndComeAtMostOnceAGap) {
  PollPlan plan(0);
  plan.request(1000);
  plan.request(1001);
  EXPECT_EQ(plan.nextAt(), 1000);
  plan.broadcastStarted(1000);
  plan.request(1010);  // under way: it joins this one
  plan.ended(1100);
  EXPECT_FALSE(plan.nextAt());
  plan.request(1200);
  EXPECT_EQ(plan.nextAt(), 1000 + kRingRequestGapMs);
  plan.reset();
  EXPECT_FALSE(plan.nextAt());
}

TEST(SetupPlan, RescansCoalesceAndComeAtMostOnceAGap) {
  SetupPlan plan(5000);
  plan.rescan(1000, true);
  plan.rescan(1001, true);
  EXPECT_EQ(plan.rescanAt(), 1000);
  EXPECT_TRUE(plan.rescanDue(1000));
  plan.takeRescan(1000);
  EXPECT_EQ(plan.dueAt(), 1000);
  plan.started(1000);
  plan.answered();
  plan.rescan(1100, true);
  EXPECT_EQ(plan.rescanAt(), 1000 + kRingRequestGapMs);
  EXPECT_FALSE(plan.rescanDue(1999));
  plan.lineLost();
  EXPECT_FALSE(plan.rescanAt());
  EXPECT_FALSE(plan.dueAt());
}

// After a failure the ring is set up at once, but a second failure before a poll read every card
// waits for the gap since the last setup: a card that answers setups and nothing else.
TEST(SetupPlan, RecoveriesBackOffUntilAPollReadEveryCard) {
  SetupPlan plan(2000);
  plan.lineCame(0);
  plan.started(0);
  plan.answered();
  plan.soon(100);
  EXPECT_EQ(plan.dueAt(), 100);
  plan.started(100);
  plan.soon(150);
  EXPECT_EQ(plan.dueAt(), 2100);
  plan.started(2100);
  plan.polled();
  plan.soon(2200);
  EXPECT_EQ(plan.dueAt(), 2200);
  plan.silent(3000);
  EXPECT_EQ(plan.dueAt(), 5000);
}

// --- the order of everyone's commands ------------------------------------------------------

// While one action is out, a broker command, a local request and another broker command for the
// same card come: the card sees them in that order. The two broker commands would merge into one
// frame, but not over the local request between them.
TEST_F(BridgeTest, LocalRequestsAndCommandsGoInTheOrderTheyCame) {
  start();
  mark();
  bridge.receive(Message{kBase + "card2/relay1/set", "ON", false, "r/a", ""});
  const auto first = bridge.nextRequest();
  ASSERT_TRUE(first);
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "r/b", ""});
  LocalRequest local;
  local.token = 9;
  local.action = CardAction::toggleOnce;
  local.relays = 0x01;
  bridge.receiveLocal(local);
  bridge.receive(Message{kBase + "card1/relay2/set", "ON", false, "r/c", ""});
  bridge.cardDone(ring.run(*first));
  settle();
  ASSERT_EQ(writes().size(), 4u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::switchOn, 1, 0x01}));
  EXPECT_EQ(writes()[2].action, CardAction::toggleOnce);
  EXPECT_EQ(writes()[3], (CardRequest{CardAction::switchOn, 1, 0x02}));
  EXPECT_EQ(ring.cards[0].relays, 0x02);
  EXPECT_EQ(bridge.takeLocalAnswers().size(), 1u);
}

// A local request picked for the line and cancelled before it went out had no turn: the poll
// that fell due after the read-back still waits for the next request, as it would have had the
// cancelled one never come.
TEST_F(BridgeTest, ACancelledPickDoesNotGiveThePollItsTurn) {
  start();
  mark();
  clock.ms += 6000;  // the poll is due, and nothing woke the bridge for it yet
  LocalRequest first;
  first.token = 1;
  first.action = CardAction::toggleOnce;
  first.relays = 0x01;
  bridge.receiveLocal(first);  // picked at once, ahead of the poll
  LocalRequest second = first;
  second.token = 2;
  second.relays = 0x02;
  bridge.receiveLocal(second);
  bridge.cancelLocal(1);
  const auto next = bridge.nextRequest();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (CardRequest{CardAction::toggleOnce, 1, 0x02}));
}

TEST_F(BridgeTest, ADuePulseEndGoesBeforeTheWaitingCommands) {
  start();
  send("card1/relay1/set", R"({"state": "ON", "for": 1})");
  mark();
  ring.costMs = 600;
  bridge.receive(Message{kBase + "card2/relay1/set", "TOGGLE", false, "r/a", ""});
  const auto a = bridge.nextRequest();
  ASSERT_TRUE(a);
  clock.ms += 1100;  // the pulse fell due while the toggle was out
  bridge.receive(Message{kBase + "card2/relay2/set", "TOGGLE", false, "r/b", ""});
  bridge.cardDone(ring.run(*a));
  settle();
  ASSERT_EQ(writes().size(), 3u);
  EXPECT_EQ(writes()[1], (CardRequest{CardAction::pulseOff, 1, 0x01}));
  EXPECT_EQ(writes()[2], (CardRequest{CardAction::toggleOnce, 2, 0x02}));
}

// A card that kept out of a poll's broadcast is read on its own, but a command on it comes first
// and its answer tells the card's state: the poll is over, and whoever asked for it is answered.
TEST_F(BridgeTest, ACommandsAnswerCanEndAPoll) {
  ring.cards[1].broadcasts = false;
  start();
  mark();
  bridge.receive(Message{kBase + "bridge/request/poll", "", false, "r/p", ""});
  const auto broadcast = bridge.nextRequest();
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(*broadcast, (CardRequest{CardAction::readRelays, 0, 0}));
  bridge.receive(Message{kBase + "card2/relay1/set", "ON", false, "r/c", ""});
  bridge.cardDone(ring.run(*broadcast));
  settle();
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[1], (CardRequest{CardAction::switchOn, 2, 0x01}));
  ASSERT_EQ(on("r/p").size(), 1u);
  EXPECT_EQ(on("r/p")[0].payload, R"({"status":"ok","cards":2})");
  // The next poll comes with its time again.
  wait(5000);
  EXPECT_EQ(ring.log.size(), 4u);
}

// --- what a lost line leaves ---------------------------------------------------------------

TEST(PulsesAtALostLine, EndsThatWouldSwitchOnAreCutTheOthersWaitForARead) {
  Pulses pulses;
  pulses.add(1, 0x01, true, 5000, false);   // ends by switching relay 1 on
  pulses.add(1, 0x02, false, 5000, false);  // ends by switching relay 2 off
  const std::vector<Pulse> cut = pulses.lineLost();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].relay, 0x01);
  EXPECT_TRUE(cut[0].restoreOn);
  const auto never = [](std::uint8_t) { return false; };
  EXPECT_FALSE(pulses.startDue(9000, false, never));  // in doubt until the card is read
  pulses.cardRead(1, 0x02);
  const auto end = pulses.startDue(9000, false, never);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (CardRequest{CardAction::pulseOff, 1, 0x02}));
  EXPECT_FALSE(pulses.startDue(9000, true, never));  // nothing that would switch on is left
}

TEST_F(BridgeTest, APulseEndThatWouldSwitchOnIsCutAtALostLine) {
  start();
  send("card1/relay3/set", "ON");
  send("card1/relay3/set", R"({"state": "OFF", "for": 2})");
  ASSERT_EQ(ring.cards[0].relays, 0);
  mark();
  bridge.portLost("POLLHUP");
  bridge.portOpened();
  settle();
  wait(10'000);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ring.cards[0].relays, 0);
  bool cut = false;
  for (const std::string& e : events())
    cut |= contains(e, R"("event":"pulse_cut","card":1,"detail":"relay 3: stays off)");
  EXPECT_TRUE(cut);
}

// A command that waited behind the one out is refused with the line; its id is not kept, so
// the same command sent again once the line is back is carried out.
TEST_F(BridgeTest, ARetryOfACommandRefusedAtALostLineIsCarriedOut) {
  start();
  mark();
  bridge.receive(Message{kBase + "card1/relay1/set", "ON", false, "r/a", ""});
  ASSERT_TRUE(bridge.nextRequest());
  bridge.receive(
      Message{kBase + "card1/relay2/set", R"({"state": "ON", "id": "w"})", false, "r/1", ""});
  bridge.portLost("POLLHUP");
  settle();
  ASSERT_EQ(on("r/1").size(), 1u);
  EXPECT_TRUE(contains(on("r/1")[0].payload, "the line to the cards is lost"));
  bridge.portOpened();
  settle();
  send("card1/relay2/set", R"({"state": "ON", "id": "w"})", false, "r/2", "");
  ASSERT_EQ(on("r/2").size(), 1u);
  EXPECT_TRUE(contains(on("r/2")[0].payload, R"("status":"ok")")) << on("r/2")[0].payload;
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (CardRequest{CardAction::switchOn, 1, 0x02}));
}

// --- whole rings under load, in virtual time -------------------------------------------------

struct LoadCase {
  const char* name;
  int cards;
  std::uint32_t pollMs;
  std::int64_t pollRequestEveryMs;  // 0: none
  std::int64_t commandEveryMs;
  int keepOutEvery;                // every Nth card keeps out of broadcasts; 0: none
  std::int64_t answeredWithinMs;   // each command, from its arrival to its reply
  std::int64_t publishedWithinMs;  // every card's state, from the start; 0: not asked
  bool halfLocal = false;          // every other command comes from schaltixctl
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

// What a run showed.
struct LoadFigures {
  std::int64_t slowestAnswerMs = 0;
  std::size_t unanswered = 0;  // sent, and not answered by the end
  std::int64_t allPublishedMs = std::numeric_limits<std::int64_t>::max();
  int pollPartsInARowWhileCommandsWaited = 0;
};

// The daemon's loop over a ring whose exchanges take their time on the wire: 4 ms a card for a
// frame that passes every card, 5 ms for one card. Messages that come while an exchange is out
// are taken in before its outcome, as the loop does.
class RingUnderLoad : public ::testing::TestWithParam<LoadCase> {
 protected:
  static constexpr std::int64_t kRunMs = 30'000;

  LoadFigures run(const LoadCase& c) {
    FakeClock clock;
    FakeRing ring(c.cards);
    for (int i = 0; c.keepOutEvery > 0 && i < c.cards; i += c.keepOutEvery)
      ring.cards[static_cast<std::size_t>(i)].broadcasts = false;
    BridgeConfig config;
    config.id = "bench";
    config.pollMs = c.pollMs;
    config.discovery = false;
    Bridge bridge(config, clock);
    LoadFigures figures;
    std::map<std::string, std::int64_t> sentAt;
    std::vector<bool> published(static_cast<std::size_t>(c.cards) + 1, false);
    int publishedCount = 0;
    const std::int64_t start = clock.ms;
    // The commands begin once the ring is up and read; before, a setup and its read-back go first.
    std::int64_t nextCommand = start + 3000;
    std::int64_t nextPollRequest = c.pollRequestEveryMs > 0 ? start : kNever;
    int sent = 0;
    bool lastWasPollPart = false;

    auto takeOut = [&] {
      for (const LocalAnswer& a : bridge.takeLocalAnswers()) {
        const auto it = sentAt.find("r/" + std::to_string(a.token));
        ASSERT_NE(it, sentAt.end());
        EXPECT_EQ(a.fate, LocalFate::done);
        EXPECT_TRUE(card::confirmed(a.result));
        figures.slowestAnswerMs = std::max(figures.slowestAnswerMs, clock.ms - it->second);
        sentAt.erase(it);
      }
      for (const Publication& p : bridge.takePublications()) {
        if (p.topic.rfind("r/", 0) == 0) {
          const auto it = sentAt.find(p.topic);
          if (it == sentAt.end()) continue;
          EXPECT_TRUE(contains(p.payload, R"("status":"ok")")) << p.payload;
          figures.slowestAnswerMs = std::max(figures.slowestAnswerMs, clock.ms - it->second);
          sentAt.erase(it);
          continue;
        }
        const std::string prefix = kBase + "card";
        if (p.topic.rfind(prefix, 0) != 0) continue;
        const std::string rest = p.topic.substr(prefix.size());
        if (rest.find('/') != std::string::npos) continue;
        const auto card = static_cast<std::size_t>(std::stoi(rest));
        if (card < published.size() && !published[card]) {
          published[card] = true;
          if (++publishedCount == c.cards) figures.allPublishedMs = clock.ms - start;
        }
      }
    };
    // Every message due by `until`, each at its own time.
    auto arrive = [&](std::int64_t until) {
      while (std::min(nextCommand, nextPollRequest) <= until) {
        if (nextPollRequest <= nextCommand) {
          clock.ms = std::max(clock.ms, nextPollRequest);
          bridge.receive(Message{kBase + "bridge/request/poll", "", false, "", ""});
          nextPollRequest += c.pollRequestEveryMs;
        } else {
          clock.ms = std::max(clock.ms, nextCommand);
          const std::string reply = "r/" + std::to_string(sent);
          const int card = sent % c.cards + 1;
          sentAt[reply] = clock.ms;
          if (c.halfLocal && sent % 2 == 1) {
            LocalRequest local;
            local.token = static_cast<std::uint64_t>(sent);
            local.action = CardAction::toggleOnce;
            local.card = static_cast<std::uint8_t>(card);
            local.relays = 0x01;
            bridge.receiveLocal(local);
          } else {
            bridge.receive(Message{kBase + "card" + std::to_string(card) + "/relay1/set", "TOGGLE",
                                   false, reply, ""});
          }
          ++sent;
          nextCommand += c.commandEveryMs;
        }
        takeOut();
      }
    };

    bridge.brokerConnected("5");
    bridge.portOpened();
    for (int round = 0; clock.ms < start + kRunMs; ++round) {
      if (round == kMaxRounds * 10) {
        ADD_FAILURE() << "the run never got to its end";
        break;
      }
      takeOut();
      if (const auto request = bridge.nextRequest()) {
        const bool pollPart = request->action == CardAction::readRelays;
        if (pollPart && lastWasPollPart && !sentAt.empty())
          ++figures.pollPartsInARowWhileCommandsWaited;
        lastWasPollPart = pollPart;
        const std::int64_t cost =
            request->card == 0 ? 5 + 4 * static_cast<std::int64_t>(c.cards) : 5;
        const std::int64_t end = clock.ms + cost;
        arrive(end);
        clock.ms = end;
        bridge.cardDone(ring.run(*request));
        continue;
      }
      const std::int64_t next =
          std::min({nextCommand, nextPollRequest, bridge.nextDeadline().value_or(kNever)});
      arrive(next);
      clock.ms = std::max(clock.ms, next);
      bridge.tick();
    }
    takeOut();
    // Commands sent in the last moments may still be on their way.
    for (const auto& [reply, at] : sentAt)
      if (at + c.answeredWithinMs < clock.ms) ++figures.unanswered;
    return figures;
  }

  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 2;
};

TEST_P(RingUnderLoad, AnswersEveryCommandInTimeAndPublishesEveryCard) {
  const LoadCase& c = GetParam();
  const LoadFigures f = run(c);
  // The figures stay in the test's XML report.
  RecordProperty("slowest_answer_ms", static_cast<int>(f.slowestAnswerMs));
  if (c.publishedWithinMs > 0)
    RecordProperty("all_published_ms", static_cast<int>(f.allPublishedMs));
  EXPECT_EQ(f.unanswered, 0u);
  EXPECT_LE(f.slowestAnswerMs, c.answeredWithinMs);
  EXPECT_EQ(f.pollPartsInARowWhileCommandsWaited, 0);
  if (c.publishedWithinMs > 0) {
    EXPECT_LE(f.allPublishedMs, c.publishedWithinMs);
  }
}

// A poll of 64 cards (261 ms) takes longer than the time between polls (0.2 s), and a client
// asks for a poll of 32 cards (133 ms) every 100 ms: either kept the line for polls alone when a
// poll was timed from its start, or asked for, went ahead of every command. On 255 cards, a
// third of them keeping out of broadcasts, every card is read one by one between the commands.
// Requests of schaltixctl wait in the same line as the broker's commands.
INSTANTIATE_TEST_SUITE_P(
    Table, RingUnderLoad,
    ::testing::Values(
        // Within one poll (5 + 64 * 4 ms) and one exchange (5 ms).
        LoadCase{"polls_longer_than_their_gap", 64, 200, 0, 150, 0, 261 + 5, 0},
        LoadCase{"a_poll_asked_for_every_100_ms", 32, 5000, 100, 330, 0, 3000, 0},
        LoadCase{"a_long_ring_with_cards_out_of_broadcasts", 255, 1000, 0, 100, 3, 3000, 20'000},
        // Four commands come during a poll: each within the poll and four exchanges.
        LoadCase{"local_requests_among_the_commands", 64, 200, 0, 75, 0, 261 + 4 * 5, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace schaltix::bridge
