// The virtual card stands in for the hardware in every end-to-end run, so its ring logic
// has to match how the cards behave on the line.
#include <gtest/gtest.h>

#include "case_name.h"

#include "card_chain.h"
#include "card_options.h"
#include "frame_log.h"
#include "relay_drawing.h"
#include "reply_plan.h"

namespace vcard {
namespace {

// Sends one frame with a correct check byte round the ring and returns what comes out at its end.
// The chain keeps addresses, relays and options between calls, so the order of calls in a test
// matters.
std::vector<Frame> send(Chain& chain, std::uint8_t command, std::uint8_t address,
                        std::uint8_t data) {
  return runThroughChain(chain, makeFrame(command, address, data));
}

TEST(CardChain, OneCardAnswersSetupWithEightBytes) {
  Chain chain = makeChain(1);
  const auto back = send(chain, 1, 1, 1);
  ASSERT_EQ(back.size(), 2u);
  // A reply carries 255 minus the command, here 255 - 1 = 254, and its check byte is the XOR of
  // the other three.
  EXPECT_EQ(back[0], (Frame{254, 1, kFirmwareVersion, 254 ^ 1 ^ kFirmwareVersion}));
  // The setup frame itself follows, with its address raised by one for the next card; the check
  // byte is 1 ^ 2 ^ 1 = 2.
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
  // Three cards have each raised the address, so it comes back as 4: one more than the number of
  // cards.
  EXPECT_EQ(back[3], (Frame{1, 4, 1, 4}));
}

// One command sent to the second of two cards, with what its relays and its reply must show.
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
  // The cards need their addresses first; without this the command would pass through unanswered.
  send(chain, 1, 1, 1);
  chain.cards[1].relays = 0b1100'0011;
  const auto back = send(chain, c.command, 2, c.data);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], makeFrame(255 - c.command, 2, c.replyData));
  EXPECT_EQ(chain.cards[1].relays, c.relaysAfter);
  EXPECT_EQ(chain.cards[0].relays, 0) << "the other card must not switch";
}

// From 1100'0011, command 3 replaces the relays, 6 switches bits on (OR 0000'1100 gives
// 1100'1111), 7 switches bits off (without 1000'0001 leaves 0100'0010), and 8 toggles (XOR
// 1111'0000 gives 0011'0011). Command 2 only reads, so its data 0x55 must leave no trace.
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
  // Address 0 means every card. The replies come in ring order, each 255 - 3 = 252 with the card's
  // own address, and the broadcast comes last, unchanged.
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
  // Only the second card gets the option, so the first one shows that the broadcast still works
  // elsewhere.
  send(chain, 5, 2, 0b11);
  const auto back = send(chain, 3, 0, 0xff);
  // Two frames, not the three of an unblocked pair: the blocking card sends no reply of its own
  // but still passes the broadcast on.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], makeFrame(3, 0, 0xff));
  EXPECT_EQ(chain.cards[0].relays, 0xff);
  EXPECT_EQ(chain.cards[1].relays, 0);
}

TEST(CardChain, BadFramesGetAnErrorReplyAndGoNoFurther) {
  Chain chain = makeChain(2);
  send(chain, 1, 1, 1);
  // The right check byte would be 3 ^ 1 ^ 9 = 11. A single frame back means the card answered with
  // the error code 255 and did not pass the bad frame on.
  const auto wrongCheck = runThroughChain(chain, Frame{3, 1, 9, 0});
  ASSERT_EQ(wrongCheck.size(), 1u);
  EXPECT_EQ(wrongCheck[0][0], 255);
  EXPECT_EQ(wrongCheck[0][1], 1);
  EXPECT_EQ(chain.cards[0].relays, 0);

  // The check byte is right here and only the command is unknown. The first card lets the frame
  // through, and the card it is for reports the error.
  const auto unknown = send(chain, 9, 2, 1);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0][0], 255);
  EXPECT_EQ(unknown[0][1], 2);
}

TEST(CardChain, FrameForAnAbsentCardComesBackUnchanged) {
  Chain chain = makeChain(1);
  send(chain, 1, 1, 1);
  // A sender can tell an absent card by this: its own command 3 comes back, not the reply code
  // 252.
  EXPECT_EQ(send(chain, 3, 7, 9), (std::vector<Frame>{makeFrame(3, 7, 9)}));
  EXPECT_EQ(chain.cards[0].relays, 0);
}

// Without a setup frame the card has no address, so even a frame for card 1 goes through as if it
// were for another card.
TEST(CardChain, CardIgnoresCommandsUntilItIsSetUp) {
  Chain chain = makeChain(1);
  EXPECT_EQ(send(chain, 3, 1, 9), (std::vector<Frame>{makeFrame(3, 1, 9)}));
  EXPECT_EQ(chain.cards[0].relays, 0);
}

TEST(RelayDrawing, ShowsK8FirstAndNamesWhatSwitched) {
  // The second argument is the state before, the third the state after. 9 is 0000'1001, so K4 and
  // K1 are on, and both are new.
  EXPECT_EQ(drawRelays(1, 0, 9, Glyphs::utf8),
            "card 1  K8 \u25cb \u25cb \u25cb \u25cb \u25cf \u25cb \u25cb \u25cf K1  on: K4 K1");
  // From 1000'0001 to 0000'0011, K2 goes on and K8 goes off. K1 stays on, so it is drawn but not
  // named as switched.
  EXPECT_EQ(drawRelays(2, 0x81, 0x03, Glyphs::ascii),
            "card 2  K8 . . . . . . # # K1  on: K2  off: K8");
  // With no change both lists are left out, labels included.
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

  // Values out of range, options without their value, an unknown option, and a number with
  // something after it.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--cards", "0"},
                                              {"--cards", "256"},
                                              {"--wine-com"},
                                              {"--reply-bytes", "-1"},
                                              {"--log"},
                                              {"--frobnicate"},
                                              {"--cards", "2x"}})
    EXPECT_NE(parseOptions(bad).error, "") << bad[0];
}

TEST(CardOptions, StartsWithoutFaultsAndInstantAnswers) {
  const CardOptions o = parseOptions({}).options;
  EXPECT_FALSE(o.wire);
  // Not zero, yet answers are instant all the same: the processing time counts only together with
  // --wire.
  EXPECT_EQ(o.processingMs, 1);
  EXPECT_EQ(o.lateMs, 0);
  EXPECT_TRUE(o.dropReply.empty());
  EXPECT_TRUE(o.corrupt.empty());
  EXPECT_TRUE(o.spoilAnswer.empty());
  EXPECT_EQ(o.garbage, 0);
  EXPECT_EQ(o.state, 0);
  EXPECT_EQ(o.stale, 0);
}

TEST(CardOptions, ReadsFaultsAndTimingAndRepeatedFrameNumbers) {
  const ParsedOptions parsed = parseOptions(
      {"--wire", "--processing", "3",          "--drop-reply",   "2",    "--drop-reply",
       "3",      "--corrupt",    "5",          "--late",         "100",  "--garbage",
       "6",      "--seed",       "0xdeadbeef", "--state",        "0x81", "--stale",
       "12",     "--cards",      "2",          "--spoil-answer", "4",    "--spoil-answer",
       "7"});
  ASSERT_EQ(parsed.error, "");
  const CardOptions& o = parsed.options;
  EXPECT_TRUE(o.wire);
  EXPECT_EQ(o.processingMs, 3);
  // A repeated option adds to its list and does not replace the earlier number.
  EXPECT_EQ(o.dropReply, (std::vector<int>{2, 3}));
  EXPECT_EQ(o.corrupt, (std::vector<int>{5}));
  EXPECT_EQ(o.spoilAnswer, (std::vector<int>{4, 7}));
  EXPECT_EQ(o.lateMs, 100);
  EXPECT_EQ(o.garbage, 6);
  EXPECT_EQ(o.seed, 0xdeadbeefu);
  EXPECT_EQ(o.state, 0x81);
  EXPECT_EQ(o.stale, 12);
  EXPECT_EQ(o.cards, 2);
}

TEST(CardOptions, ReadsTheRelayStateInDecimalOrHex) {
  struct Row {
    const char* text;
    int state;
  };
  // A leading zero does not mean octal: "010" is ten. The 0x prefix and the hex digits may be in
  // either case.
  for (const Row& row : {Row{"0", 0}, Row{"9", 9}, Row{"255", 255}, Row{"0x80", 0x80},
                         Row{"0XfF", 0xff}, Row{"010", 10}})
    EXPECT_EQ(parseOptions({"--state", row.text}).options.state, row.state) << row.text;
}

TEST(CardOptions, RejectsBadFaultAndTimingValues) {
  // Signs, blanks and trailing letters are refused, though many number parsers let them pass.
  // Frame numbers start at 1, so 0 is an error, and they are decimal only, unlike --state and
  // --seed. The seed shown is one more than 32 bits hold. In the last row --late lacks its value.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--state", "256"},
                                              {"--state", "0x100"},
                                              {"--state", "0x"},
                                              {"--state", "-1"},
                                              {"--state", "x1"},
                                              {"--state"},
                                              {"--processing", "-1"},
                                              {"--processing", "1.5"},
                                              {"--late", ""},
                                              {"--late", "10ms"},
                                              {"--drop-reply", "0"},
                                              {"--drop-reply"},
                                              {"--corrupt", "0"},
                                              {"--corrupt", "0x2"},
                                              {"--spoil-answer", "0"},
                                              {"--spoil-answer"},
                                              {"--garbage", "4097"},
                                              {"--stale", "4097"},
                                              {"--stale", "-3"},
                                              {"--seed", "0x100000000"},
                                              {"--cards", " 3"},
                                              {"--cards", "+3"},
                                              {"--wire", "--late"}})
    EXPECT_NE(parseOptions(bad).error, "") << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
}

TEST(CardOptions, UsageNamesEveryOption) {
  // This list is kept by hand, so a new option is checked against the usage text only once it is
  // added here.
  for (const char* option :
       {"--cards", "--wine-com", "--silent", "--reply-bytes", "--vanish-after-setup", "--log",
        "--ascii", "--wire", "--processing", "--late", "--drop-reply", "--corrupt", "--garbage",
        "--seed", "--state", "--stale", "--spoil-answer"})
    EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
}

// What a planner puts out, frame after frame, all received at the same moment.
std::vector<ReplyPlan> planAll(const std::vector<std::string>& arguments,
                               const std::vector<Frame>& frames, double at = 10.0) {
  const ParsedOptions parsed = parseOptions(arguments);
  EXPECT_EQ(parsed.error, "");
  // One planner takes all the frames, so addresses, relays and the frame count carry on from one
  // plan to the next.
  ReplyPlanner planner(parsed.options);
  std::vector<ReplyPlan> plans;
  for (const Frame& f : frames) plans.push_back(planner.receive(f, at));
  return plans;
}

std::vector<std::uint8_t> bytes(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> all;
  for (const Frame& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Drops the times and keeps the bytes in the order they leave, to compare with an answer.
std::vector<std::uint8_t> onLine(const ReplyPlan& plan) {
  std::vector<std::uint8_t> all;
  for (const Departure& d : plan.line) all.push_back(d.byte);
  return all;
}

// Tests that need addressed cards send this first, which makes it frame 1 for the options that
// name a frame by number.
const Frame kSetup = makeFrame(1, 1, 1);

TEST(ReplyPlan, WithoutFaultsTheRingsAnswerGoesOutAtOnce) {
  const auto plans = planAll({"--cards", "2"}, {kSetup, makeFrame(3, 2, 9)});
  EXPECT_EQ(plans[0].answer,
            bytes({makeFrame(254, 1, 11), makeFrame(254, 2, 11), makeFrame(1, 3, 1)}));
  EXPECT_EQ(plans[1].answer, bytes({makeFrame(252, 2, 9)}));
  for (const ReplyPlan& plan : plans) {
    EXPECT_EQ(onLine(plan), plan.answer);
    for (const Departure& d : plan.line) EXPECT_EQ(d.at, 10.0) << "answers come at once";
    EXPECT_TRUE(plan.garbage.empty());
    EXPECT_TRUE(plan.lost.empty());
    EXPECT_FALSE(plan.corrupted);
  }
  // One entry for each card in ring order: only the second was addressed.
  EXPECT_EQ(plans[1].relays, (std::vector<std::uint8_t>{0, 9}));
}

TEST(ReplyPlan, DroppedRepliesAreExecutedButNothingComesBack) {
  const auto plans =
      planAll({"--drop-reply", "2", "--drop-reply", "3", "--garbage", "3"},
              {kSetup, makeFrame(3, 1, 9), makeFrame(8, 1, 0x81), makeFrame(2, 1, 0)});
  EXPECT_FALSE(plans[0].answer.empty());
  // Positions in the plans start at 0 and frame numbers at 1, so these are frames 2 and 3.
  for (const int dropped : {1, 2}) {
    EXPECT_TRUE(plans[dropped].line.empty()) << "frame " << dropped + 1;
    EXPECT_TRUE(plans[dropped].answer.empty());
  }
  EXPECT_EQ(plans[1].lost, bytes({makeFrame(252, 1, 9)}));
  // The toggle worked on what the other dropped frame had set: 0x09 ^ 0x81 = 0x88. The answer that
  // would have gone out is kept in `lost`.
  EXPECT_EQ(plans[2].lost, bytes({makeFrame(247, 1, 0x88)}));
  EXPECT_EQ(plans[2].relays, (std::vector<std::uint8_t>{0x88}));
  EXPECT_EQ(plans[3].answer, bytes({makeFrame(253, 1, 0x88)})) << "the dropped frames switched";
  EXPECT_EQ(plans[3].garbage.size(), 3u);
}

// A frame that is spoiled on its way to the ring, and what must come back for it.
struct CorruptCase {
  const char* name;
  int cards;
  Frame frame;  // sent after the setup frame, which is frame 1
  std::vector<Frame> back;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptFrame : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptFrame, GetsTheErrorReplyOfTheCardItIsForAndSwitchesNothing) {
  const CorruptCase& c = GetParam();
  const auto plans = planAll(
      {"--cards", std::to_string(c.cards), "--corrupt", "2", "--state", "0x42"}, {kSetup, c.frame});
  EXPECT_TRUE(plans[1].corrupted);
  // `seen` is the frame as the cards got it, its check byte no longer the one that was sent.
  EXPECT_NE(plans[1].seen[3], c.frame[3]);
  EXPECT_EQ(plans[1].answer, bytes(c.back));
  // The relays start at 0x42 and not at 0, so a command that clears or toggles them would show as
  // well.
  for (const std::uint8_t relays : plans[1].relays) EXPECT_EQ(relays, 0x42);
}

// An error reply holds 255, the answering card's address, the data it got and a correct check
// byte, for set_port 255 ^ 1 ^ 9. The spoiled broadcast is answered by card 1 alone, under its own
// address instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, CorruptFrame,
    ::testing::Values(
        CorruptCase{"set_port", 1, makeFrame(3, 1, 9), {Frame{255, 1, 9, 255 ^ 1 ^ 9}}},
        CorruptCase{"second_card", 2, makeFrame(8, 2, 0xff), {Frame{255, 2, 0xff, 255 ^ 2 ^ 0xff}}},
        CorruptCase{"broadcast_stops_at_the_first_card",
                    2,
                    makeFrame(3, 0, 9),
                    {Frame{255, 1, 9, 255 ^ 1 ^ 9}}},
        // A frame for no card comes back as it went round, spoiled.
        CorruptCase{"absent_card", 1, makeFrame(3, 7, 9), {Frame{3, 7, 9, (3 ^ 7 ^ 9) ^ 0xff}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Noise on the way back spoils what the computer gets, not what the cards did: every card of a
// broadcast switched, and the whole answer still comes, paced as ever.
TEST(ReplyPlan, ASpoiledAnswerIsWholeWithItsFirstCheckByteWrongAndEveryCardSwitched) {
  const Frame on = makeFrame(6, 0, 0x10);
  const auto plans = planAll({"--cards", "3", "--wire", "--spoil-answer", "2"}, {kSetup, on, on});
  EXPECT_TRUE(plans[1].answerSpoiled);
  // Only the first card's check byte is turned over; the replies behind it stay correct, with 255
  // - 6 = 249 as their code.
  Frame first = makeFrame(249, 1, 0x10);
  first[3] ^= 0xff;
  EXPECT_EQ(plans[1].answer, bytes({first, makeFrame(249, 2, 0x10), makeFrame(249, 3, 0x10), on}));
  EXPECT_EQ(plans[1].relays, (std::vector<std::uint8_t>{0x10, 0x10, 0x10}));
  // Three replies and the broadcast itself, four bytes each.
  EXPECT_EQ(plans[1].line.size(), 16u);
  // The same command sent again gets a good answer: the option spoils the numbered frame only.
  EXPECT_FALSE(plans[2].answerSpoiled);
  EXPECT_EQ(plans[2].answer[3], makeFrame(249, 1, 0x10)[3]);
}

TEST(ReplyPlan, CorruptSetupFrameLeavesTheCardWithoutAnAddress) {
  const auto plans = planAll({"--corrupt", "1"}, {kSetup, makeFrame(3, 1, 9)});
  // The card has no address yet and reports the error as 0, with the data 1 and the check byte 255
  // ^ 0 ^ 1 = 254.
  EXPECT_EQ(plans[0].answer, bytes({Frame{255, 0, 1, 254}}));
  EXPECT_EQ(plans[1].answer, bytes({makeFrame(3, 1, 9)})) << "no card has address 1 yet";
  EXPECT_EQ(plans[1].relays, (std::vector<std::uint8_t>{0}));
}

TEST(ReplyPlan, GarbageGoesAheadOfEveryAnswerAndRepeatsWithItsSeed) {
  const std::vector<Frame> frames{kSetup, makeFrame(3, 1, 9), makeFrame(2, 1, 0)};
  const auto plans = planAll({"--garbage", "5"}, frames);
  for (const ReplyPlan& plan : plans) {
    ASSERT_EQ(plan.garbage.size(), 5u);
    std::vector<std::uint8_t> expected = plan.garbage;
    expected.insert(expected.end(), plan.answer.begin(), plan.answer.end());
    EXPECT_EQ(onLine(plan), expected) << "garbage first, then the whole answer";
  }
  EXPECT_NE(plans[0].garbage, plans[1].garbage) << "every answer gets bytes of its own";
  // A second planner with the same seed and the same frames gives the same bytes, even for the
  // third answer, so a run can be repeated.
  EXPECT_EQ(planAll({"--garbage", "5"}, frames)[2].garbage, plans[2].garbage);
  EXPECT_NE(planAll({"--garbage", "5", "--seed", "2"}, frames)[0].garbage, plans[0].garbage);
}

// Three ways to have no answer: silence, a cut to zero bytes, and a dropped reply. Garbage goes
// out only ahead of an answer, so the line must stay empty.
TEST(ReplyPlan, NoGarbageWhereNoAnswerGoesOut) {
  for (const std::vector<std::string>& quiet :
       {std::vector<std::string>{"--garbage", "4", "--silent"},
        {"--garbage", "4", "--reply-bytes", "0"},
        {"--garbage", "4", "--drop-reply", "1"}})
    EXPECT_TRUE(planAll(quiet, {kSetup})[0].line.empty()) << quiet[2];
}

TEST(ReplyPlan, ReplyBytesCutsTheAnswerNotTheGarbage) {
  const auto plan = planAll({"--garbage", "2", "--reply-bytes", "3"}, {kSetup})[0];
  // The whole setup answer has eight bytes. Three are left of it, and the two of garbage are not
  // counted, so five go out.
  EXPECT_EQ(plan.answer, (std::vector<std::uint8_t>{254, 1, 11}));
  EXPECT_EQ(plan.line.size(), 5u);
}

TEST(ReplyPlan, StateSetsEveryCardAtStart) {
  const auto plans = planAll({"--cards", "3", "--state", "0x81"},
                             {kSetup, makeFrame(2, 3, 0), makeFrame(7, 2, 0x01)});
  EXPECT_EQ(plans[0].relays, (std::vector<std::uint8_t>{0x81, 0x81, 0x81}));
  EXPECT_EQ(plans[1].answer, bytes({makeFrame(253, 3, 0x81)}));
  // Only card 2 switches: 0x81 without 0x01 is 0x80. The setup frame had left the starting state
  // alone.
  EXPECT_EQ(plans[2].relays, (std::vector<std::uint8_t>{0x81, 0x80, 0x81}));
}

TEST(ReplyPlan, StaleBytesAreAnEarlierSetupAnswerAndLeaveTheRingAsItWas) {
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::uint8_t> stale;
  };
  const std::vector<std::uint8_t> one = bytes({makeFrame(254, 1, 11), makeFrame(1, 2, 1)});
  // For 12 bytes the eight-byte answer starts over, so its first four bytes follow again.
  std::vector<std::uint8_t> oneAndAHalf = one;
  oneAndAHalf.insert(oneAndAHalf.end(), one.begin(), one.begin() + 4);
  // Two cards give twelve bytes; cut to nine, the last one is the first byte of the returning
  // setup frame.
  const std::vector<std::uint8_t> two = {254, 1, 11, 254 ^ 1 ^ 11, 254, 2, 11, 254 ^ 2 ^ 11, 1};
  for (const Row& row :
       {Row{{}, {}}, Row{{"--stale", "8"}, one}, Row{{"--stale", "12"}, oneAndAHalf},
        Row{{"--stale", "9", "--cards", "2"}, two}}) {
    ReplyPlanner planner(parseOptions(row.arguments).options);
    EXPECT_EQ(planner.staleBytes(), row.stale);
    // Working out the stale bytes must not number the real ring, or a card would answer before any
    // program has set it up.
    EXPECT_FALSE(planner.chain().cards[0].address.has_value());
  }
}

TEST(ReplyPlan, OnTheWireEachByteTakesItsTimeAfterTheRingHasWorked) {
  constexpr double kFrame = 4 * kByteSeconds;
  struct Row {
    std::vector<std::string> arguments;
    double firstDue;  // after the frame came in
    double step;
  };
  // With --wire each card adds its processing time and one frame time, and the first byte is due
  // when it has fully gone out. Three cards at 2 ms therefore give 6 ms and 13 byte times. --late
  // adds its 100 ms once. Without --wire the processing time is ignored and all bytes share one
  // moment, so the step is 0.
  for (const Row& row : {Row{{"--wire"}, 1e-3 + kFrame + kByteSeconds, kByteSeconds},
                         Row{{"--wire", "--cards", "3", "--processing", "2"},
                             3 * (2e-3 + kFrame) + kByteSeconds,
                             kByteSeconds},
                         Row{{"--wire", "--processing", "0", "--late", "100"},
                             0.1 + kFrame + kByteSeconds,
                             kByteSeconds},
                         Row{{"--late", "100"}, 0.1, 0}, Row{{"--processing", "50"}, 0, 0}}) {
    const ReplyPlan plan = planAll(row.arguments, {kSetup})[0];
    ASSERT_FALSE(plan.line.empty());
    // 10.0 is the moment at which planAll lets every frame come in; the small tolerance is for
    // rounding in the sums.
    for (std::size_t i = 0; i < plan.line.size(); ++i)
      EXPECT_NEAR(plan.line[i].at - 10.0, row.firstDue + static_cast<double>(i) * row.step, 1e-9)
          << row.arguments.back() << " byte " << i;
  }
}

TEST(ReplyPlan, OneAnswerAtATimeOnTheLine) {
  // Three frames at once on the wire: each answer waits for the one before.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--wire"}, {"--wire", "--late", "20"}}) {
    const auto plans = planAll(arguments, {kSetup, makeFrame(3, 1, 9), makeFrame(2, 1, 0)}, 10.0);
    // Kept across the plans and not reset for each, so a byte of one answer that is due before the
    // end of the previous answer fails.
    double last = 0;
    for (const ReplyPlan& plan : plans)
      for (const Departure& d : plan.line) {
        EXPECT_GE(d.at, last) << arguments.back();
        last = d.at;
      }
    EXPECT_GE(plans[2].line.front().at, plans[1].line.back().at);
  }
}

TEST(FrameLog, RelaysFieldNamesEveryCardInOrder) {
  // Two lowercase hex digits for each card, without a prefix, so every card's field has the same
  // width.
  EXPECT_EQ(relaysField({0x09, 0x00, 0x80}), "relays=09,00,80");
  EXPECT_EQ(relaysField({0xff}), "relays=ff");
  EXPECT_EQ(hexText({0x0a, 0x1b}, " "), "0a 1b");
}

}  // namespace
}  // namespace vcard
