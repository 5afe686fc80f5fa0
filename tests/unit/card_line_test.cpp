// The card client against the virtual card on a real pseudo-terminal, at the line's own
// speed: the answers come in the pieces and at the times the kernel hands them over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_client.h"
#include "platform/posix/posix_platform.h"
#include "running_card.h"

namespace schaltix {
namespace {

using testing::RunningCard;

class CardLine : public ::testing::Test {
 protected:
  // Opened as the programs open a port, with their line settings.
  bool open(const RunningCard& card) {
    if (card.device().empty()) return false;
    return link.open(platform, card.device() + ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS") == kStatusOk;
  }
  char* noArguments[1] = {nullptr};
  PosixPlatform platform{0, noArguments};
  SerialLink link;
};

TEST_F(CardLine, SetupCountsTheCardsOfRingsOfEverySize) {
  for (const int cards : {1, 3, 255}) {
    SCOPED_TRACE(cards);
    RunningCard card({"--wire", "--cards", std::to_string(cards)});
    ASSERT_TRUE(open(card));
    // Every card holds a frame for its time on the wire before passing it on, so the first
    // answer of a long ring comes late; the deadline is the caller's to give.
    const ChainSetup setup = setupChain(link, cards > 100 ? 2000 : kDefaultInactivityMs);
    EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
    ASSERT_EQ(setup.cards.size(), static_cast<std::size_t>(cards));
    EXPECT_EQ(setup.cards.back().address, cards);
    EXPECT_EQ(setup.cards.back().data, 11);  // the virtual card's firmware
    link.close();
  }
}

TEST_F(CardLine, ExchangesReadTheRelaysAndSwitchThem) {
  RunningCard card({"--wire", "--cards", "3", "--state", "0x09"});
  ASSERT_TRUE(open(card));
  ASSERT_EQ(setupChain(link).status, CardStatus::ok);

  CardExchange result = exchange(link, 2, 2, 0);  // get port
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  EXPECT_EQ(result.replies.at(0).data, 0x09);
  result = exchange(link, 8, 2, 0x81);  // toggle K8 and K1
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  EXPECT_EQ(result.replies.at(0).data, 0x88);

  result = exchange(link, 2, kBroadcastAddress, 0);
  ASSERT_EQ(result.status, CardStatus::ok) << result.detail;
  ASSERT_EQ(result.replies.size(), 3u);
  EXPECT_EQ(result.replies[0].data, 0x09);
  EXPECT_EQ(result.replies[1].data, 0x88);
  EXPECT_EQ(result.replies[2].data, 0x09);

  EXPECT_EQ(exchange(link, 2, 4, 0).status, CardStatus::noAnswer);  // no fourth card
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
  RunningCard card(options);
  ASSERT_TRUE(open(card));
  const ChainSetup setup = setupChain(link, GetParam().deadlineMs);
  EXPECT_EQ(setup.status, GetParam().setup) << setup.detail;
  if (setup.status != CardStatus::ok) return;
  const CardExchange result = exchange(link, 2, 1, 0, GetParam().deadlineMs);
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
