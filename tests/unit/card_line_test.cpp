// The card client against the virtual card's own ring at the line's own speed, in virtual
// time: the answers come byte by byte, when the wire would bring them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_client.h"
#include "fake_port.h"
#include "virtual_ring.h"

namespace schaltix {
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
    // answer of a long ring comes late; the deadline is the caller's to give.
    const ChainSetup setup = setupChain(port, cards > 100 ? 2000 : kDefaultInactivityMs);
    EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
    ASSERT_EQ(setup.cards.size(), static_cast<std::size_t>(cards));
    EXPECT_EQ(setup.cards.back().address, cards);
    EXPECT_EQ(setup.cards.back().data, 11);  // the virtual card's firmware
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
        LineFault{"late_beyond_the_deadline",
                  {"--late", "300"},
                  100,
                  CardStatus::noAnswer,
                  CardStatus::ok},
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
}  // namespace schaltix
