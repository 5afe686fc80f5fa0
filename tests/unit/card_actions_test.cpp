// The card actions over a ring of virtual cards on the fake port: what each is confirmed as,
// and what the ring's relays are afterwards, when frames are lost, rejected or cut short.
#include "card/card_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_port.h"
#include "scripted_ring.h"

namespace schaltix::card {
namespace {

using schaltix::testing::FakeLine;
using schaltix::testing::FakePort;
using schaltix::testing::Fault;
using schaltix::testing::ScriptedRing;
using schaltix::testing::VirtualClock;
using Frames = std::vector<std::string>;

// Base for the tests below. A test changes the ring first (useRing, or the chain's relays), then
// calls setUp(), then sets its faults, since fault numbers count from the frame after the setup.
class Actions : public ::testing::Test {
 protected:
  void useRing(int cards) { ring.chain = vcard::makeChain(cards); }
  // The ring set up as every run sets it up, so that the cards have their addresses; the
  // frames and faults of the test count from the frame after it.
  void setUp() {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test still runs on, so later
    // failures may just follow from this one.
    ASSERT_TRUE(confirmed(setUpRing(port, 250)));
    // Faults are keyed by frame number, starting at 1. Without this reset the setup frame would be
    // number 1 and every fault would hit one frame too early.
    ring.frameCount = 0;
    line.writes.clear();
  }

  // The order of these members matters: the line refers to the clock, and the port and the ring to
  // the line, so each must be built after what it refers to.
  VirtualClock clock;
  FakeLine line{clock};
  FakePort port{line};
  ScriptedRing ring{line, 1};
};

// A broadcast that the first card of the ring rejected went no further, so nothing switched;
// sent again and answered, it is confirmed like any other.
struct BroadcastCase {
  const char* name;
  std::function<ActionResult(Port&)> action;
  // The frames of both tries in order, each as command, address, data and check byte in hex. The
  // check is the XOR of the other three: 06 ^ 00 ^ 10 = 16.
  Frames frames;
  // What each card's relays must be at the end, and also the data each card must report.
  std::uint8_t after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BroadcastCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, because Actions already brings in ::testing::Test.
class RejectedBroadcast : public Actions, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(RejectedBroadcast, IsConfirmedAfterItsRetryAndTakenOnce) {
  const BroadcastCase& c = GetParam();
  useRing(3);
  setUp();
  // A toggle reads the relays first (command 02), so its switching frame is number 2; the other
  // actions switch with frame 1. The fault must hit the switching frame, not the read.
  const bool toggle = c.frames.front().rfind("02", 0) == 0;
  ring.faults = {{toggle ? 2 : 1, Fault::corrupted}};
  const ActionResult result = c.action(port);
  EXPECT_EQ(result.outcome, Outcome::confirmed) << result.detail;
  EXPECT_EQ(result.detail, "");
  EXPECT_EQ(ring.frames(), c.frames);
  // Stops the test here if a reply is missing, because the loop indexes the three cards without a
  // check.
  ASSERT_EQ(result.cards.size(), 3u);
  for (std::size_t card = 1; card <= 3; ++card) {
    EXPECT_EQ(ring.relays(card), c.after);
    EXPECT_EQ(result.cards[card - 1].address, card);
    EXPECT_EQ(result.cards[card - 1].data, c.after);
  }
}

// In toggle_1 frame 1 reads 0, frame 2 is rejected, and the retry reads again before frame 4
// toggles. Relays of 1 show that only one toggle took effect; two would have brought them back to
// 0.
INSTANTIATE_TEST_SUITE_P(
    Actions, RejectedBroadcast,
    ::testing::Values(BroadcastCase{"on_5",
                                    [](Port& p) { return switchOn(p, 0, 0x10, 250); },
                                    {"06 00 10 16", "06 00 10 16"},
                                    0x10},
                      BroadcastCase{"set_3",
                                    [](Port& p) { return setRelays(p, 0, 3, 250); },
                                    {"03 00 03 00", "03 00 03 00"},
                                    3},
                      BroadcastCase{"toggle_1",
                                    [](Port& p) { return toggleOnce(p, 0, 1, 250); },
                                    {"02 00 00 02", "08 00 01 09", "02 00 00 02", "08 00 01 09"},
                                    1}),
    CaseName());

// The steps build on each other: 0x09 with 0x80 on gives 0x89, with 0x01 off gives 0x88, and
// setting 0x42 replaces the whole byte. The options are kept apart from the relays, which are
// still 0x42 after the options were set to 3.
TEST_F(Actions, EachActionSendsItsCommandAndGivesWhatTheCardSaid) {
  ring.chain.cards[0].relays = 0x09;
  setUp();
  ActionResult result = readRelays(port, 1, 250);
  EXPECT_TRUE(confirmed(result));
  EXPECT_EQ(result.cards.at(0).data, 0x09);
  EXPECT_EQ(result.tries, 1);
  result = switchOn(port, 1, 0x80, 250);
  EXPECT_EQ(result.cards.at(0).data, 0x89);
  result = switchOff(port, 1, 0x01, 250);
  EXPECT_EQ(result.cards.at(0).data, 0x88);
  result = setRelays(port, 1, 0x42, 250);
  EXPECT_EQ(result.cards.at(0).data, 0x42);
  result = readOptions(port, 1, 250);
  EXPECT_EQ(result.cards.at(0).data, 1);
  result = setOptions(port, 1, 3, 250);
  EXPECT_EQ(result.cards.at(0).data, 3);
  EXPECT_EQ(ring.frames(), (Frames{"02 01 00 03", "06 01 80 87", "07 01 01 07", "03 01 42 40",
                                   "04 01 00 05", "05 01 03 07"}));
  EXPECT_EQ(ring.relays(), 0x42);
}

TEST_F(Actions, AFailedLineEndsTheActionAtOnceWithThePortsCause) {
  setUp();
  // The line is gone from this very moment, so the write itself meets the hang-up and no frame is
  // recorded. A failed port is not retried, unlike a card that does not answer.
  line.hangUpAtUs = clock.nowUs;
  const ActionResult result = switchOn(port, 1, 1, 250);
  EXPECT_EQ(result.outcome, Outcome::lineFailed);
  EXPECT_EQ(result.portError.status, PortStatus::hungUp);
  EXPECT_EQ(result.tries, 1);
  EXPECT_EQ(line.writes.size(), 0u);
}

TEST_F(Actions, AToggleWhoseReadBackFailsIsNotSentAgain) {
  setUp();
  // Frame 1 reads the relays, and frame 2 toggles them but its answer is lost. Frames 3 to 5 are
  // the three tries at reading back, so the action cannot learn whether the toggle was taken.
  ring.faults = {{2, Fault::answerLost},
                 {3, Fault::lostOnTheWay},
                 {4, Fault::lostOnTheWay},
                 {5, Fault::lostOnTheWay}};
  const ActionResult result = toggleOnce(port, 1, 1, 250);
  EXPECT_EQ(result.outcome, Outcome::notConfirmed);
  EXPECT_EQ(ring.frames(),
            (Frames{"02 01 00 03", "08 01 01 08", "02 01 00 03", "02 01 00 03", "02 01 00 03"}));
  EXPECT_EQ(result.detail,
            "the answer to the toggle was lost and reading the relays back failed: card 1, "
            "command 2 (get port): no card answered (3 tries)");
  // The card did take the toggle. Sending it again would have switched the relay back to 0, which
  // is why the action gives up instead.
  EXPECT_EQ(ring.relays(), 1);
}

TEST_F(Actions, AChangeNoToggleExplainsIsItsOwnOutcome) {
  setUp();
  // Only the toggle's answer is lost, so the read-back in frame 3 succeeds and its value decides
  // the outcome.
  ring.faults = {{2, Fault::answerLost}};
  ring.onFrame = [this](int frame) {
    // The relays were 0, so toggling 0x01 can leave only 0, if it was not taken, or 1, if it was.
    // With bit 0x40 set the read-back fits neither.
    if (frame == 2) ring.chain.cards[0].relays = 0x40;
  };
  EXPECT_EQ(toggleOnce(port, 1, 1, 250).outcome, Outcome::unexplained);
}

TEST_F(Actions, APulseOnThatWasNotConfirmedSwitchesTheRelaysOffAgain) {
  setUp();
  // The card takes all three tries and switches the relay on, though none is confirmed. Frame 4
  // has no fault, so the switching off that follows gets its answer.
  ring.faults = {{1, Fault::answerLost}, {2, Fault::answerLost}, {3, Fault::answerLost}};
  const ActionResult on = pulseOn(port, 1, 2, 250);
  EXPECT_EQ(on.outcome, Outcome::notConfirmed);
  EXPECT_EQ(ring.frames(), (Frames{"06 01 02 05", "06 01 02 05", "06 01 02 05", "07 01 02 04"}));
  EXPECT_EQ(ring.relays(), 0);
  EXPECT_EQ(on.detail,
            "card 1, command 6 (set single): no card answered (3 tries); the relays were switched "
            "off again");

  // Starts the count and the record afresh, so that the second half sees only its own frames. A
  // confirmed pulse leaves the relay on until pulseOff is called.
  line.writes.clear();
  ring.frameCount = 0;
  ring.faults.clear();
  EXPECT_TRUE(confirmed(pulseOn(port, 1, 2, 250)));
  EXPECT_EQ(ring.relays(), 2);
  EXPECT_TRUE(confirmed(pulseOff(port, 1, 2, 250)));
  EXPECT_EQ(ring.relays(), 0);
  EXPECT_EQ(ring.frames(), (Frames{"06 01 02 05", "07 01 02 04"}));
}

// Calls setUpRing directly instead of setUp(), so the setup frames themselves are counted and can
// be given faults.
TEST_F(Actions, ASilentRingIsSetUpOnceAndAWrongAnswerThreeTimes) {
  ring.silent = true;
  ActionResult result = setUpRing(port, 40);
  EXPECT_EQ(result.outcome, Outcome::notConfirmed);
  EXPECT_EQ(result.tries, 1);
  EXPECT_EQ(result.detail, "no card answered the setup frame (1 try)");
  ring.silent = false;
  useRing(2);
  // The silent setup was frame 1 and the count is not reset, so frames 2 to 4 are the three tries
  // of the second call. Each gets an incomplete answer from the ring of two, and unlike silence
  // that is worth another try.
  ring.faults = {
      {2, Fault::firstAnswerOnly}, {3, Fault::firstAnswerOnly}, {4, Fault::firstAnswerOnly}};
  result = setUpRing(port, 40);
  EXPECT_EQ(result.tries, 3);
  EXPECT_EQ(result.outcome, Outcome::notConfirmed);
}

}  // namespace
}  // namespace schaltix::card
