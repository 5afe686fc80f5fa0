// The virtual card stands in for the hardware in every end-to-end run, so its ring logic
// has to match how the cards behave on the line.
#include <gtest/gtest.h>

#include "case_name.h"

#include "card_chain.h"
#include "card_options.h"
#include "relay_drawing.h"

namespace vcard {
namespace {

std::vector<Frame> send(Chain& chain, std::uint8_t command, std::uint8_t address,
                        std::uint8_t data) {
  return runThroughChain(chain, makeFrame(command, address, data));
}

TEST(CardChain, OneCardAnswersSetupWithEightBytes) {
  Chain chain = makeChain(1);
  const auto back = send(chain, 1, 1, 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (Frame{254, 1, kFirmwareVersion, 254 ^ 1 ^ kFirmwareVersion}));
  EXPECT_EQ(back[1], (Frame{1, 2, 1, 2}));
  EXPECT_EQ(chain.cards[0].address, 1);
}

TEST(CardChain, SetupNumbersEveryCardOfTheRing) {
  Chain chain = makeChain(3);
  const auto back = send(chain, 1, 1, 1);
  ASSERT_EQ(back.size(), 4u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i][0], 254);
    EXPECT_EQ(back[i][1], i + 1);
    EXPECT_EQ(chain.cards[i].address, i + 1);
  }
  EXPECT_EQ(back[3], (Frame{1, 4, 1, 4}));
}

struct CommandCase {
  std::uint8_t command;
  std::uint8_t data;
  std::uint8_t relaysAfter;  // starting from 0b1100'0011
  std::uint8_t replyData;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << "command " << int{c.command} << " data " << int{c.data};
}

class CardCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CardCommand, SwitchesTheAddressedCardAndReplies) {
  const CommandCase c = GetParam();
  Chain chain = makeChain(2);
  send(chain, 1, 1, 1);
  chain.cards[1].relays = 0b1100'0011;
  const auto back = send(chain, c.command, 2, c.data);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], makeFrame(255 - c.command, 2, c.replyData));
  EXPECT_EQ(chain.cards[1].relays, c.relaysAfter);
  EXPECT_EQ(chain.cards[0].relays, 0) << "the other card must not switch";
}

INSTANTIATE_TEST_SUITE_P(Commands, CardCommand,
                         ::testing::Values(CommandCase{3, 0b0000'1001, 0b0000'1001, 0b0000'1001},
                                           CommandCase{6, 0b0000'1100, 0b1100'1111, 0b1100'1111},
                                           CommandCase{7, 0b1000'0001, 0b0100'0010, 0b0100'0010},
                                           CommandCase{8, 0b1111'0000, 0b0011'0011, 0b0011'0011},
                                           CommandCase{2, 0x55, 0b1100'0011, 0b1100'0011}),
                         schaltix::CaseName());

TEST(CardChain, BroadcastIsExecutedByEveryCardAndPassedOn) {
  Chain chain = makeChain(2);
  send(chain, 1, 1, 1);
  const auto back = send(chain, 3, 0, 0x81);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], makeFrame(252, 1, 0x81));
  EXPECT_EQ(back[1], makeFrame(252, 2, 0x81));
  EXPECT_EQ(back[2], makeFrame(3, 0, 0x81));
  EXPECT_EQ(chain.cards[0].relays, 0x81);
  EXPECT_EQ(chain.cards[1].relays, 0x81);
}

TEST(CardChain, OptionBitOneBlocksBroadcasts) {
  Chain chain = makeChain(2);
  send(chain, 1, 1, 1);
  send(chain, 5, 2, 0b11);
  const auto back = send(chain, 3, 0, 0xff);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], makeFrame(3, 0, 0xff));
  EXPECT_EQ(chain.cards[0].relays, 0xff);
  EXPECT_EQ(chain.cards[1].relays, 0);
}

TEST(CardChain, BadFramesGetAnErrorReplyAndGoNoFurther) {
  Chain chain = makeChain(2);
  send(chain, 1, 1, 1);
  const auto wrongCheck = runThroughChain(chain, Frame{3, 1, 9, 0});
  ASSERT_EQ(wrongCheck.size(), 1u);
  EXPECT_EQ(wrongCheck[0][0], 255);
  EXPECT_EQ(wrongCheck[0][1], 1);
  EXPECT_EQ(chain.cards[0].relays, 0);

  const auto unknown = send(chain, 9, 2, 1);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0][0], 255);
  EXPECT_EQ(unknown[0][1], 2);
}

TEST(CardChain, FrameForAnAbsentCardComesBackUnchanged) {
  Chain chain = makeChain(1);
  send(chain, 1, 1, 1);
  EXPECT_EQ(send(chain, 3, 7, 9), (std::vector<Frame>{makeFrame(3, 7, 9)}));
  EXPECT_EQ(chain.cards[0].relays, 0);
}

TEST(CardChain, CardIgnoresCommandsUntilItIsSetUp) {
  Chain chain = makeChain(1);
  EXPECT_EQ(send(chain, 3, 1, 9), (std::vector<Frame>{makeFrame(3, 1, 9)}));
  EXPECT_EQ(chain.cards[0].relays, 0);
}

TEST(RelayDrawing, ShowsK8FirstAndNamesWhatSwitched) {
  EXPECT_EQ(drawRelays(1, 0, 9, Glyphs::utf8),
            "card 1  K8 \u25cb \u25cb \u25cb \u25cb \u25cf \u25cb \u25cb \u25cf K1  on: K4 K1");
  EXPECT_EQ(drawRelays(2, 0x81, 0x03, Glyphs::ascii),
            "card 2  K8 . . . . . . # # K1  on: K2  off: K8");
  EXPECT_EQ(drawRelays(1, 5, 5, Glyphs::ascii), "card 1  K8 . . . . . # . # K1");
}

TEST(CardOptions, ReadsEveryHookAndRejectsBadValues) {
  const ParsedOptions parsed =
      parseOptions({"--cards", "3", "--wine-com", "12", "--reply-bytes", "7", "--silent",
                    "--vanish-after-setup", "--log", "frames.log", "--ascii"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.cards, 3);
  EXPECT_EQ(parsed.options.wineCom, 12);
  EXPECT_EQ(parsed.options.replyBytes, 7);
  EXPECT_TRUE(parsed.options.silent);
  EXPECT_TRUE(parsed.options.vanishAfterSetup);
  EXPECT_EQ(parsed.options.logPath, "frames.log");
  EXPECT_TRUE(parsed.options.ascii);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--cards", "0"},
                                              {"--cards", "256"},
                                              {"--wine-com"},
                                              {"--reply-bytes", "-1"},
                                              {"--log"},
                                              {"--frobnicate"},
                                              {"--cards", "2x"}})
    EXPECT_NE(parseOptions(bad).error, "") << bad[0];
}

}  // namespace
}  // namespace vcard
