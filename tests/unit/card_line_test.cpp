// The card client against the virtual card's own ring at the line's own speed, in virtual
// time: the answers come byte by byte, when the wire would bring them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_actions.h"
#include "card/card_client.h"
#include "fake_port.h"
#include "virtual_ring.h"

namespace schaltix::card {
namespace {

using testing::FakeLine;
using testing::FakePort;
using testing::VirtualClock;
using testing::VirtualRing;

class CardLine : public ::testing::Test {
 protected:
  VirtualClock clock;
  FakeLine line{clock};
  FakePort port{line};
};

TEST_F(CardLine, SetupCountsTheCardsOfRingsOfEverySize) {
  for (const int cards : {1, 3, 255}) {
    SCOPED_TRACE(cards);
    VirtualRing ring(line, {"--wire", "--cards", std::to_string(cards)});
    // Every card holds a frame for its time on the wire before passing it on, so the first
    // answer of a long ring comes late: some 790 ms for 255 cards.
    const ChainSetup setup = setupChain(port);
    EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
    ASSERT_EQ(setup.cards.size(), static_cast<std::size_t>(cards));
    EXPECT_EQ(setup.cards.back().address, cards);
    EXPECT_EQ(setup.cards.back().data, 11);  // the virtual card's firmware
  }
}

// 255 cards at a millisecond each: every answer comes some 790 ms after its frame, more than
// three times the wait for a silent line, and the actions still find the cards and switch them.
TEST_F(CardLine, ALongRingIsSetUpReadAndSwitchedWithTheDefaultWait) {
  VirtualRing ring(line, {"--wire", "--cards", "255", "--processing", "1", "--state", "0x09"});
  const card::ActionResult setup = card::setUpRing(port, kDefaultInactivityMs);
  ASSERT_TRUE(confirmed(setup)) << setup.detail;
  EXPECT_EQ(setup.cards.size(), 255u);
  EXPECT_EQ(setup.tries, 1);

  const card::ActionResult last = card::readRelays(port, 255, kDefaultInactivityMs);
  ASSERT_TRUE(confirmed(last)) << last.detail;
  EXPECT_EQ(last.cards.at(0).data, 0x09);
  EXPECT_EQ(last.tries, 1);
  const card::ActionResult all =
      card::toggleOnce(port, kBroadcastAddress, 0x81, kDefaultInactivityMs);
  ASSERT_TRUE(confirmed(all)) << all.detail;
  EXPECT_EQ(all.cards.size(), 255u);
  for (const vcard::Card& c : ring.chain().cards) EXPECT_EQ(c.relays, 0x88);
}

// A broadcast whose first reply was spoiled on the way back was taken by every card; its retry
// must be confirmed by its own three replies, not by the two left of the first try's.
TEST_F(CardLine, ARetriedBroadcastIsConfirmedByTheRetrysOwnAnswers) {
  for (const int cards : {3, 255}) {
    SCOPED_TRACE(cards);
    VirtualRing ring(line, {"--wire", "--cards", std::to_string(cards), "--spoil-answer", "2"});
    ASSERT_TRUE(confirmed(card::setUpRing(port, kDefaultInactivityMs)));
    const card::ActionResult on =
        card::switchOn(port, kBroadcastAddress, 0x10, kDefaultInactivityMs);
    ASSERT_TRUE(confirmed(on)) << on.detail;
    EXPECT_EQ(on.tries, 2);
    ASSERT_EQ(on.cards.size(), static_cast<std::size_t>(cards));
    for (int n = 0; n < cards; ++n) EXPECT_EQ(on.cards[n].address, n + 1);
    // Nothing of either try is left for the next frame.
    const card::ActionResult read = card::readRelays(port, 1, kDefaultInactivityMs);
    ASSERT_TRUE(confirmed(read)) << read.detail;
    EXPECT_EQ(read.tries, 1);
  }
}

TEST_F(CardLine, ExchangesReadTheRelaysAndSwitchThem) {
  VirtualRing ring(line, {"--wire", "--cards", "3", "--state", "0x09"});
  ASSERT_EQ(setupChain(port).status, CardStatus::ok);

  CardExchange result = exchange(port, 2, 2, 0);  // get port
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  EXPECT_EQ(result.replies.at(0).data, 0x09);
  result = exchange(port, 8, 2, 0x81);  // toggle K8 and K1
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  EXPECT_EQ(result.replies.at(0).data, 0x88);

  result = exchange(port, 2, kBroadcastAddress, 0);
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  ASSERT_EQ(result.replies.size(), 3u);
  EXPECT_EQ(result.replies[0].data, 0x09);
  EXPECT_EQ(result.replies[1].data, 0x88);
  EXPECT_EQ(result.replies[2].data, 0x09);

  EXPECT_EQ(exchange(port, 2, 4, 0).status, CardStatus::noAnswer);  // no fourth card
}

struct LineFault {
  const char* name;
  std::vector<std::string> options;
  std::uint32_t deadlineMs;
  CardStatus setup, command;  // the status of the setup, and of "get port" after it
};

void PrintTo(const LineFault& row, std::ostream* out) { *out << row.name; }

class CardLineFaults : public CardLine, public ::testing::WithParamInterface<LineFault> {};

TEST_P(CardLineFaults, GiveTheirOwnStatus) {
  std::vector<std::string> options{"--wire"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  VirtualRing ring(line, options);
  const ChainSetup setup = setupChain(port, GetParam().deadlineMs);
  EXPECT_EQ(setup.status, GetParam().setup) << setup.detail;
  if (setup.status != CardStatus::ok) return;
  const CardExchange result = exchange(port, 2, 1, 0, GetParam().deadlineMs);
  EXPECT_EQ(result.status, GetParam().command) << result.detail;
}

// Frame 1 is the setup frame, frame 2 the command.
INSTANTIATE_TEST_SUITE_P(
    Rows, CardLineFaults,
    ::testing::Values(
        LineFault{"answering", {}, 250, CardStatus::ok, CardStatus::ok},
        LineFault{"silent", {"--silent"}, 100, CardStatus::noAnswer, CardStatus::ok},
        LineFault{"setup_reply_dropped",
                  {"--drop-reply", "1"},
                  100,
                  CardStatus::noAnswer,
                  CardStatus::ok},
        LineFault{
            "reply_dropped", {"--drop-reply", "2"}, 100, CardStatus::ok, CardStatus::noAnswer},
        LineFault{"frame_corrupted", {"--corrupt", "2"}, 250, CardStatus::ok, CardStatus::rejected},
        // Late past any ring's time: nobody is there.
        LineFault{"late_beyond_a_full_ring",
                  {"--late", "1100"},
                  100,
                  CardStatus::noAnswer,
                  CardStatus::ok},
        // Late past the deadline, but within a ring's time: found, and waited for as long.
        LineFault{
            "late_beyond_the_deadline", {"--late", "300"}, 100, CardStatus::ok, CardStatus::ok},
        LineFault{
            "late_within_the_deadline", {"--late", "100"}, 400, CardStatus::ok, CardStatus::ok},
        LineFault{"garbled", {"--garbage", "3"}, 250, CardStatus::badAnswer, CardStatus::ok},
        LineFault{"stale_input_left_on_the_line",
                  {"--stale", "8", "--silent"},
                  100,
                  CardStatus::noAnswer,
                  CardStatus::ok}),
    [](const ::testing::TestParamInfo<LineFault>& info) { return info.param.name; });

}  // namespace
}  // namespace schaltix::card
