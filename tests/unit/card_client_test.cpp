// The card client over a scripted line: what comes back, in what pieces and when, and what
// the client makes of it.
#include "card/card_client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_port.h"

namespace schaltix::card {
namespace {

using testing::FakeLine;
using testing::FakePort;
using testing::portError;
using testing::VirtualClock;

constexpr std::uint64_t kFrameUs = 2100;  // four bytes at 19200 baud

std::string frame(int command, int address, int data) {
  return {static_cast<char>(command), static_cast<char>(address), static_cast<char>(data),
          static_cast<char>(command ^ address ^ data)};
}

std::string withCheck(std::string bytes, int check) {
  bytes[3] = static_cast<char>(check);
  return bytes;
}

// What a ring of `cards` cards says to the setup frame: each card's reply, then the setup
// frame passed on by the last one.
std::vector<std::string> setupAnswer(int cards, int firmware = 11) {
  std::vector<std::string> frames;
  for (int card = 1; card <= cards; ++card) frames.push_back(frame(254, card, firmware));
  frames.push_back(frame(1, (cards + 1) & 0xFF, 1));
  return frames;
}

class CardClient : public ::testing::Test {
 protected:
  // The line answers the next write with these frames, one frame time apart.
  void answerWith(std::vector<std::string> frames) {
    fake.onWrite = [this, frames](const std::string&) {
      std::uint64_t at = 0;
      for (const auto& f : frames) fake.arrive(f, at += kFrameUs);
      fake.onWrite = nullptr;
    };
  }
  std::vector<std::string> callsOf(std::string_view name) const {
    std::vector<std::string> kept;
    for (const auto& call : fake.calls)
      if (call.rfind(name, 0) == 0) kept.push_back(call);
    return kept;
  }
  VirtualClock clock;
  FakeLine fake{clock};
  FakePort port{fake};
};

TEST_F(CardClient, SetupCountsTheCardsOfTheRingAndStopsWhenTheSetupFrameIsBack) {
  for (const int cards : {1, 3, 255}) {
    SCOPED_TRACE(cards);
    answerWith(setupAnswer(cards, 12));
    const std::uint64_t start = clock.nowUs;
    const ChainSetup setup = setupChain(port);
    EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
    ASSERT_EQ(setup.cards.size(), static_cast<std::size_t>(cards));
    for (int card = 1; card <= cards; ++card) {
      EXPECT_EQ(setup.cards[card - 1].address, card);
      EXPECT_EQ(setup.cards[card - 1].data, 12);
    }
    EXPECT_EQ(fake.writes.back(), frame(1, 1, 1));
    // No wait past the last frame: the passed-on setup frame ends it.
    EXPECT_EQ(clock.nowUs - start, kFrameUs * (cards + 1));
  }
}

TEST_F(CardClient, SetupTakesAnAnswerThatComesInPiecesOfAnySize) {
  std::string all;
  for (const auto& f : setupAnswer(3)) all += f;
  fake.onWrite = [&](const std::string&) {
    std::size_t at = 0, size = 1;
    for (std::uint64_t us = 500; at < all.size(); us += 500, size = size % 5 + 1) {
      fake.arrive(all.substr(at, size), us);
      at += size;
    }
  };
  const ChainSetup setup = setupChain(port);
  EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
  EXPECT_EQ(setup.cards.size(), 3u);
}

// Wine lets a read that its bytes cannot fill run out the whole timeout, however much has come,
// so a read never asks for more than the frame in hand still lacks.
TEST_F(CardClient, EachReadAsksOnlyForWhatTheFrameStillLacks) {
  fake.onWrite = [&](const std::string&) {
    fake.arrive(frame(254, 1, 11).substr(0, 3), 1000);
    fake.arrive(frame(254, 1, 11).substr(3) + frame(1, 2, 1), 2000);
  };
  ASSERT_EQ(setupChain(port).status, CardStatus::ok);
  EXPECT_EQ(callsOf("read"), (std::vector<std::string>{"read 4 250", "read 1 250", "read 4 250"}));
}

TEST_F(CardClient, StaleInputIsDroppedBeforeTheSetupFrameGoesOut) {
  fake.arrive(frame(254, 7, 99));  // left from an earlier conversation
  answerWith(setupAnswer(1));
  const ChainSetup setup = setupChain(port);
  EXPECT_EQ(setup.status, CardStatus::ok) << setup.detail;
  ASSERT_EQ(setup.cards.size(), 1u);
  EXPECT_EQ(setup.cards[0].address, 1);
  EXPECT_EQ(fake.calls.at(0), "purge");
  EXPECT_EQ(fake.calls.at(1), "write 4");
}

// Nothing is known of the ring before its setup, and a ring of 255 cards takes most of a
// second to answer it; after that, a silent line ends at the deadline.
TEST_F(CardClient, ASilentLineEndsTheSetupAfterAFullRingsWaitAndAnExchangeAtTheDeadline) {
  struct Row {
    std::uint32_t deadlineMs, setupMs;
  };
  for (const Row row : {Row{250, 1000}, Row{40, 1000}, Row{2000, 2000}}) {
    SCOPED_TRACE(row.deadlineMs);
    std::uint64_t start = clock.nowUs;
    EXPECT_EQ(setupChain(port, row.deadlineMs).status, CardStatus::noAnswer);
    EXPECT_EQ(clock.nowUs - start, row.setupMs * 1000u);
    start = clock.nowUs;
    EXPECT_EQ(exchange(port, 2, 1, 0, row.deadlineMs).status, CardStatus::noAnswer);
    EXPECT_EQ(clock.nowUs - start, row.deadlineMs * 1000u);
  }
}

// A long ring's answers all come late: the setup finds it, and every later frame is waited for
// as long as the setup's answer took and half as long again.
TEST_F(CardClient, ALongRingsLateFirstAnswerIsFoundAndLaterWaitsFollowIt) {
  constexpr std::uint64_t kRingUs = 780000;
  fake.onWrite = [&](const std::string&) {
    std::uint64_t at = kRingUs;
    for (const auto& f : setupAnswer(255)) fake.arrive(f, at += kFrameUs);
    fake.onWrite = nullptr;
  };
  const ChainSetup setup = setupChain(port);
  ASSERT_EQ(setup.status, CardStatus::ok) << setup.detail;
  EXPECT_EQ(setup.cards.size(), 255u);
  EXPECT_GE(port.answerDelayMs(), kRingUs / 1000);
  EXPECT_LE(port.answerDelayMs(), kRingUs / 1000 + 40);

  fake.onWrite = [&](const std::string&) { fake.arrive(frame(253, 1, 9), kRingUs); };
  const CardExchange read = exchange(port, 2, 1, 0);
  ASSERT_EQ(read.status, CardStatus::ok) << read.detail;
  EXPECT_EQ(read.replies.at(0).data, 9);

  fake.onWrite = nullptr;
  const std::uint64_t start = clock.nowUs;
  EXPECT_EQ(exchange(port, 2, 1, 0).status, CardStatus::noAnswer);
  EXPECT_EQ(clock.nowUs - start, std::uint64_t{port.answerDelayMs()} * 1500);
}

TEST_F(CardClient, AShortRingsLaterFramesWaitNoLongerThanASilentLineIsWaitedFor) {
  answerWith(setupAnswer(3));
  ASSERT_EQ(setupChain(port).status, CardStatus::ok);
  EXPECT_EQ(port.answerDelayMs(), 0u);
  fake.calls.clear();
  EXPECT_EQ(exchange(port, 2, 1, 0).status, CardStatus::noAnswer);
  EXPECT_EQ(callsOf("read"), (std::vector<std::string>{"read 4 250"}));
}

TEST_F(CardClient, EachByteOnTheLineStartsTheDeadlineAfresh) {
  // The second card's answer is slow, but comes within the deadline of the last byte.
  fake.onWrite = [&](const std::string&) {
    fake.arrive(frame(254, 1, 11), 200000);
    fake.arrive(frame(254, 2, 11), 400000);
    fake.arrive(frame(1, 3, 1), 600000);
  };
  EXPECT_EQ(setupChain(port).status, CardStatus::ok);
}

struct SetupFault {
  const char* name;
  std::vector<std::string> answer;
  CardStatus status;
};

void PrintTo(const SetupFault& row, std::ostream* out) { *out << row.name; }

class SetupFaults : public CardClient, public ::testing::WithParamInterface<SetupFault> {};

TEST_P(SetupFaults, GiveTheirOwnStatus) {
  answerWith(GetParam().answer);
  const ChainSetup setup = setupChain(port);
  EXPECT_EQ(setup.status, GetParam().status) << setup.detail;
  EXPECT_STRNE(setup.detail, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetupFaults,
    ::testing::Values(
        SetupFault{"wrong_check_byte",
                   {withCheck(frame(254, 1, 11), 0), frame(1, 2, 1)},
                   CardStatus::badAnswer},
        SetupFault{"wrong_address", {frame(254, 2, 11), frame(1, 3, 1)}, CardStatus::badAnswer},
        SetupFault{"wrong_reply_code", {frame(253, 1, 11), frame(1, 2, 1)}, CardStatus::badAnswer},
        SetupFault{"passed_on_frame_with_wrong_address",
                   {frame(254, 1, 11), frame(1, 3, 1)},
                   CardStatus::badAnswer},
        SetupFault{"card_rejects", {frame(255, 0, 1)}, CardStatus::rejected},
        SetupFault{"looped_back_line_without_a_card", {frame(1, 1, 1)}, CardStatus::noAnswer},
        SetupFault{"setup_frame_lost_on_the_way_back", {frame(254, 1, 11)}, CardStatus::noAnswer},
        SetupFault{
            "seven_bytes", {frame(254, 1, 11), frame(1, 2, 1).substr(0, 3)}, CardStatus::noAnswer},
        SetupFault{"a_line_that_never_stops", std::vector<std::string>(300, frame(254, 1, 11)),
                   CardStatus::badAnswer}),
    [](const ::testing::TestParamInfo<SetupFault>& info) { return info.param.name; });

TEST_F(CardClient, APortThatFailsIsAPortFailureNotASilentCardAndCarriesTheCause) {
  fake.writeError = portError(PortStatus::ioFailed, 28, "write");
  const ChainSetup setup = setupChain(port);
  EXPECT_EQ(setup.status, CardStatus::portFailed);
  EXPECT_EQ(setup.portError.systemError, 28);
  EXPECT_EQ(exchange(port, 2, 1, 0).portError.call, "write");
  fake.writeError = {};
  fake.readError = portError(PortStatus::ioFailed, 22, "read");
  EXPECT_EQ(setupChain(port).status, CardStatus::portFailed);
  const CardExchange read = exchange(port, 2, 1, 0);
  EXPECT_EQ(read.status, CardStatus::portFailed);
  EXPECT_EQ(read.portError.systemError, 22);
  fake.readError = {};
  fake.purgeError = portError(PortStatus::ioFailed, 9, "tcflush");
  const std::size_t written = fake.writes.size();
  EXPECT_EQ(exchange(port, 2, 1, 0).portError.call, "tcflush");
  EXPECT_EQ(fake.writes.size(), written);  // nothing goes out on a line that was not cleared
}

// Whichever call meets it first, the other end going away is the same failure.
TEST_F(CardClient, AHangUpIsAPortFailureWhetherTheWriteOrTheReadMeetsIt) {
  for (const std::uint64_t afterUs : {0u, 1000u}) {
    SCOPED_TRACE(afterUs);
    fake.hangUpAtUs = clock.nowUs + afterUs;
    const CardExchange result = exchange(port, 2, 1, 0);
    EXPECT_EQ(result.status, CardStatus::portFailed);
    EXPECT_EQ(result.portError.status, PortStatus::hungUp);
    EXPECT_EQ(result.portError.systemError, 5);
  }
}

TEST_F(CardClient, TheAddressedCardsReplyCarriesItsData) {
  answerWith({frame(249, 3, 0x89)});
  const CardExchange result = exchange(port, 6, 3, 0x80);
  EXPECT_EQ(result.status, CardStatus::ok) << result.detail;
  ASSERT_EQ(result.replies.size(), 1u);
  EXPECT_EQ(result.replies[0].address, 3);
  EXPECT_EQ(result.replies[0].data, 0x89);
  EXPECT_EQ(fake.writes.back(), frame(6, 3, 0x80));
}

TEST_F(CardClient, NoOperationIsAnsweredWith255AndThatIsNoRejection) {
  answerWith({frame(255, 1, 0)});
  EXPECT_EQ(exchange(port, 0, 1, 0).status, CardStatus::ok);
}

TEST_F(CardClient, AFrameNoCardTookComesBackAndEndsTheWaitAtOnce) {
  answerWith({frame(2, 9, 0)});
  const std::uint64_t start = clock.nowUs;
  const CardExchange result = exchange(port, 2, 9, 0);
  EXPECT_EQ(result.status, CardStatus::noAnswer);
  EXPECT_EQ(clock.nowUs - start, kFrameUs);
}

struct ExchangeFault {
  const char* name;
  std::vector<std::string> answer;
  CardStatus status;
};

void PrintTo(const ExchangeFault& row, std::ostream* out) { *out << row.name; }

class ExchangeFaults : public CardClient, public ::testing::WithParamInterface<ExchangeFault> {};

// Each for "get port" of card 2.
TEST_P(ExchangeFaults, GiveTheirOwnStatus) {
  answerWith(GetParam().answer);
  const CardExchange result = exchange(port, 2, 2, 0);
  EXPECT_EQ(result.status, GetParam().status) << result.detail;
  EXPECT_STRNE(result.detail, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeFaults,
    ::testing::Values(
        ExchangeFault{"silence", {}, CardStatus::noAnswer},
        ExchangeFault{"three_bytes", {frame(253, 2, 9).substr(0, 3)}, CardStatus::noAnswer},
        ExchangeFault{
            "wrong_check_byte", {withCheck(frame(253, 2, 9), 0x55)}, CardStatus::badAnswer},
        ExchangeFault{"wrong_reply_code", {frame(252, 2, 9)}, CardStatus::badAnswer},
        ExchangeFault{"wrong_address", {frame(253, 1, 9)}, CardStatus::badAnswer},
        ExchangeFault{"rejected", {frame(255, 2, 0)}, CardStatus::rejected},
        ExchangeFault{"garbage_before_the_reply",
                      {std::string("\x17\x42\x99"), frame(253, 2, 9)},
                      CardStatus::badAnswer}),
    [](const ::testing::TestParamInfo<ExchangeFault>& info) { return info.param.name; });

TEST_F(CardClient, ABroadcastCollectsEveryCardsReplyUntilItComesBack) {
  answerWith({frame(253, 1, 1), frame(253, 2, 0x80), frame(253, 3, 0), frame(2, 0, 0)});
  const CardExchange result = exchange(port, 2, kBroadcastAddress, 0);
  EXPECT_EQ(result.status, CardStatus::ok) << result.detail;
  ASSERT_EQ(result.replies.size(), 3u);
  EXPECT_EQ(result.replies[1].address, 2);
  EXPECT_EQ(result.replies[1].data, 0x80);
}

TEST_F(CardClient, ABroadcastThatDoesNotComeBackOrThatNoCardTookIsNoAnswer) {
  answerWith({frame(253, 1, 1), frame(253, 2, 0)});
  EXPECT_EQ(exchange(port, 2, kBroadcastAddress, 0).status, CardStatus::noAnswer);
  answerWith({frame(2, 0, 0)});  // every card blocks broadcasts
  EXPECT_EQ(exchange(port, 2, kBroadcastAddress, 0).status, CardStatus::noAnswer);
}

// An answer found wrong at its first frame leaves the rest on its way; the next frame, a retry
// among them, must read its own answer, not the end of the last one.
TEST_F(CardClient, WhatIsLeftOfAnAnswerFoundWrongIsDroppedBeforeTheNextFrame) {
  const std::string broadcast = frame(6, 0, 0x10);
  struct Row {
    const char* name;
    std::vector<std::string> first;
    CardStatus status;
  };
  for (const Row& row : {
           // Every card saw the frame spoiled, rejected it and passed it on.
           Row{"rejected_by_every_card",
               {frame(255, 1, 0x10), frame(255, 2, 0x10), frame(255, 3, 0x10),
                withCheck(broadcast, 0)},
               CardStatus::rejected},
           // Noise on the way back spoiled the first card's reply; the others' follow it.
           Row{"first_reply_spoiled",
               {withCheck(frame(249, 1, 0x10), 0), frame(249, 2, 0x10), frame(249, 3, 0x10),
                broadcast},
               CardStatus::badAnswer},
       }) {
    SCOPED_TRACE(row.name);
    answerWith(row.first);
    EXPECT_EQ(exchange(port, 6, kBroadcastAddress, 0x10).status, row.status);
    answerWith({frame(249, 1, 0x10), frame(249, 2, 0x10), frame(249, 3, 0x10), broadcast});
    const CardExchange retry = exchange(port, 6, kBroadcastAddress, 0x10);
    EXPECT_EQ(retry.status, CardStatus::ok) << retry.detail;
    ASSERT_EQ(retry.replies.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(retry.replies[n].address, n + 1);
  }
}

// The line is waited on until it has been silent as long as an answer can take, and no longer.
TEST_F(CardClient, TheRestOfAWrongAnswerIsWaitedForUntilTheLineFallsSilent) {
  answerWith({frame(255, 2, 0), frame(253, 2, 9), frame(253, 2, 9)});
  const std::uint64_t start = clock.nowUs;
  EXPECT_EQ(exchange(port, 2, 2, 0).status, CardStatus::rejected);
  EXPECT_EQ(clock.nowUs - start, 3 * kFrameUs + 250000);
  EXPECT_TRUE(fake.incoming.empty());
  // A line that never stops talking is left after as many bytes as a ring answers with.
  answerWith(std::vector<std::string>(600, frame(255, 2, 0)));
  EXPECT_EQ(exchange(port, 2, 2, 0).status, CardStatus::rejected);
  EXPECT_FALSE(fake.incoming.empty());
}

TEST_F(CardClient, ALateAnswerToAnEarlierFrameIsNotTakenForTheNextOnesAnswer) {
  answerWith({});
  ASSERT_EQ(exchange(port, 8, 1, 1).status, CardStatus::noAnswer);
  fake.arrive(frame(247, 1, 1));  // the toggle's answer, after the client gave up on it
  answerWith({frame(253, 1, 1)});
  const CardExchange result = exchange(port, 2, 1, 0);
  EXPECT_EQ(result.status, CardStatus::ok) << result.detail;
}

}  // namespace
}  // namespace schaltix::card
