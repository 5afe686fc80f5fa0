// The bridge's side of the local requests: each runs as card actions between the bridge's
// own, what it confirms goes out as state, a pulse is the bridge's to end, and a stop or a
// lost line gives every request its fate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace schaltix::bridge {
namespace {

class FakeClock : public Clock {
 public:
  std::int64_t nowMs() override { return ms; }
  std::int64_t ms = 1'000'000;
};

// Two cards that do what they are told, and a log of what they were told.
struct Ring {
  std::uint8_t relays[2] = {0, 0};
  bool lineFails = false;
  bool answerLost = false;  // the cards do what they are told, and the line fails on the way back
  std::vector<CardRequest> log;

  card::ActionResult run(const CardRequest& r) {
    if (answerLost) {
      answerLost = false;
      card::ActionResult lost = run(r);
      lost.outcome = card::Outcome::lineFailed;
      lost.portError.status = PortStatus::hungUp;
      return lost;
    }
    log.push_back(r);
    card::ActionResult result;
    if (lineFails) {
      result.outcome = card::Outcome::lineFailed;
      result.portError.status = PortStatus::hungUp;
      return result;
    }
    result.outcome = card::Outcome::confirmed;
    if (r.action == CardAction::setUpRing) {
      result.cards = {{1, 11}, {2, 11}};
      return result;
    }
    for (std::uint8_t n = 1; n <= 2; ++n) {
      if (r.card != 0 && r.card != n) continue;
      std::uint8_t& card = relays[n - 1];
      std::uint8_t data = card;
      switch (r.action) {
        case CardAction::switchOn:
        case CardAction::pulseOn:
          data = card |= r.relays;
          break;
        case CardAction::switchOff:
        case CardAction::pulseOff:
          data = card &= static_cast<std::uint8_t>(~r.relays);
          break;
        case CardAction::toggleOnce:
          data = card ^= r.relays;
          break;
        case CardAction::setRelays:
          data = card = r.relays;
          break;
        case CardAction::readOptions:
        case CardAction::setOptions:
          data = 1;
          break;
        default:
          break;
      }
      result.cards.push_back({n, data});
    }
    return result;
  }

  int count(CardAction action) const {
    int n = 0;
    for (const CardRequest& r : log) n += r.action == action ? 1 : 0;
    return n;
  }
};

class LocalBridge : public ::testing::Test {
 protected:
  LocalBridge() : bridge(config(), clock) {}

  static BridgeConfig config() {
    BridgeConfig c;
    c.id = "bench";
    c.port = "/dev/ttyUSB0";
    c.pollMs = 0;
    return c;
  }

  // Bounded: a bridge that keeps asking fails the test instead of hanging it.
  static constexpr int kMaxRounds = 100'000;

  void settle() {
    for (int round = 0;; ++round) {
      for (Publication& p : bridge.takePublications()) seen.push_back(std::move(p));
      for (LocalAnswer& a : bridge.takeLocalAnswers()) answers.push_back(std::move(a));
      const auto request = bridge.nextRequest();
      if (!request) break;
      if (round == kMaxRounds) {
        ADD_FAILURE() << "the bridge never stops asking for card actions";
        return;
      }
      bridge.cardDone(ring.run(*request));
    }
  }

  void wait(std::int64_t ms) {
    const std::int64_t until = clock.ms + ms;
    for (int round = 0;; ++round) {
      const auto next = bridge.nextDeadline();
      if (!next || *next > until) break;
      if (round == kMaxRounds) {
        ADD_FAILURE() << "the bridge's deadlines never move past " << *next;
        return;
      }
      clock.ms = std::max(clock.ms, *next);
      bridge.tick();
      settle();
    }
    clock.ms = until;
    bridge.tick();
    settle();
  }

  void start() {
    bridge.brokerConnected();
    bridge.portOpened();
    settle();
    ring.log.clear();
    seen.clear();
  }

  static LocalRequest asked(std::uint64_t token, CardAction action, std::uint8_t relays,
                            std::uint32_t pulseMs = 0, std::uint8_t card = 1) {
    LocalRequest r;
    r.token = token;
    r.action = action;
    r.card = card;
    r.relays = relays;
    r.pulseMs = pulseMs;
    r.who.pid = 4711;
    r.who.uid = 1000;
    return r;
  }

  std::string last(const std::string& topic) const {
    std::string found = "(none)";
    for (const Publication& p : seen)
      if (p.topic == "schaltix/bench/" + topic) found = p.payload;
    return found;
  }

  FakeClock clock;
  Ring ring;
  Bridge bridge;
  std::vector<Publication> seen;
  std::vector<LocalAnswer> answers;
};

TEST_F(LocalBridge, WhatARequestConfirmsGoesOutAndTheEventSaysWhoAsked) {
  start();
  bridge.receiveLocal(asked(7, CardAction::switchOn, 0x04));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].token, 7u);
  EXPECT_TRUE(answers[0].final);
  EXPECT_EQ(answers[0].fate, LocalFate::done);
  ASSERT_EQ(answers[0].result.cards.size(), 1u);
  EXPECT_EQ(answers[0].result.cards[0].data, 0x04);
  EXPECT_EQ(answers[0].ring.cards.size(), 2u);
  EXPECT_EQ(last("card1/relay3"), "ON");
  EXPECT_NE(last("bridge/event").find("schaltixctl pid 4711 uid 1000: on 0x04: confirmed"),
            std::string::npos)
      << last("bridge/event");
}

TEST_F(LocalBridge, ABroadcastTogglePublishesEveryCard) {
  start();
  bridge.receiveLocal(asked(1, CardAction::toggleOnce, 0x01, 0, 0));
  settle();
  EXPECT_EQ(last("card1/relay1"), "ON");
  EXPECT_EQ(last("card2/relay1"), "ON");
  EXPECT_EQ(ring.count(CardAction::toggleOnce), 1);
}

TEST_F(LocalBridge, APulseIsTheBridgesToEndOnTime) {
  start();
  bridge.receiveLocal(asked(3, CardAction::pulseOn, 0x80, 300));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].final);
  EXPECT_EQ(ring.relays[0], 0x80);
  EXPECT_EQ(last("card1/relay8"), "ON");
  wait(299);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(ring.relays[0], 0x80);
  wait(1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].final);
  EXPECT_EQ(answers[1].result.cards[0].data, 0x00);
  EXPECT_EQ(answers[1].why, "");
  EXPECT_EQ(ring.relays[0], 0x00);
  EXPECT_EQ(last("card1/relay8"), "OFF");
}

// The asker's wait for answers goes with its request and no further: the bridge's own actions,
// the pulse's end among them, keep the bridge's.
TEST_F(LocalBridge, ARequestRunsWithItsAskersTimeout) {
  start();
  LocalRequest pulse = asked(3, CardAction::pulseOn, 0x80, 300);
  pulse.timeoutMs = 900;
  bridge.receiveLocal(pulse);
  settle();
  wait(300);
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[0].action, CardAction::pulseOn);
  EXPECT_EQ(ring.log[0].timeoutMs, 900u);
  EXPECT_EQ(ring.log[1].action, CardAction::pulseOff);
  EXPECT_EQ(ring.log[1].timeoutMs, 0u);
}

// The line is free for others meanwhile: the bridge's own commands go on during the pulse.
TEST_F(LocalBridge, TheBridgeServesOthersDuringALocalPulse) {
  start();
  bridge.receiveLocal(asked(3, CardAction::pulseOn, 0x80, 10'000));
  settle();
  bridge.receiveLocal(asked(4, CardAction::switchOn, 0x01, 0, 2));
  settle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].token, 4u);
  EXPECT_TRUE(answers[1].final);
  EXPECT_EQ(ring.relays[1], 0x01);
  EXPECT_EQ(ring.relays[0], 0x80);
}

TEST_F(LocalBridge, AStopEndsALocalPulseBeforeOffline) {
  start();
  bridge.receiveLocal(asked(3, CardAction::pulseOn, 0x80, 60'000));
  settle();
  bridge.stop();
  settle();
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(ring.relays[0], 0x00);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].final);
  EXPECT_EQ(answers[1].fate, LocalFate::done);
  // Done, but short of its time: the asker says so rather than report a whole pulse.
  EXPECT_EQ(answers[1].why, "the bridge stopped before its time was up");
  EXPECT_EQ(last("bridge/state"), "offline");
  EXPECT_EQ(last("card1/relay8"), "OFF");
}

// A stop that comes once the pulse's end is due cuts nothing short.
TEST_F(LocalBridge, APulseThatEndsOnTimeDuringAStopIsWhole) {
  start();
  bridge.receiveLocal(asked(3, CardAction::pulseOn, 0x80, 300));
  settle();
  clock.ms += 300;
  bridge.stop();
  settle();
  EXPECT_TRUE(bridge.finished());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].fate, LocalFate::done);
  EXPECT_EQ(answers[1].why, "");
  EXPECT_EQ(ring.relays[0], 0x00);
}

TEST_F(LocalBridge, AStopLeavesQueuedRequestsNotDone) {
  start();
  bridge.receiveLocal(asked(1, CardAction::toggleOnce, 0x01));
  bridge.receiveLocal(asked(2, CardAction::toggleOnce, 0x02));
  // The first is in hand (taken, not yet handed back) when the stop comes.
  const auto inHand = bridge.nextRequest();
  ASSERT_TRUE(inHand);
  bridge.stop();
  bridge.cardDone(ring.run(*inHand));
  settle();
  ASSERT_EQ(answers.size(), 2u);
  // The one in hand is finished, the one behind it never sent.
  EXPECT_EQ(answers[0].token, 2u);
  EXPECT_EQ(answers[0].fate, LocalFate::notDone);
  EXPECT_EQ(answers[1].token, 1u);
  EXPECT_EQ(answers[1].fate, LocalFate::done);
  EXPECT_EQ(ring.relays[0], 0x01);
  bridge.receiveLocal(asked(3, CardAction::switchOn, 0x04));
  settle();
  EXPECT_EQ(answers.back().fate, LocalFate::notDone);
  EXPECT_EQ(ring.relays[0], 0x01);
}

TEST_F(LocalBridge, WithoutALineTheAskerIsToldToGoItself) {
  bridge.brokerConnected();
  bridge.receiveLocal(asked(1, CardAction::readRelays, 0));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fate, LocalFate::notDone);
  EXPECT_TRUE(answers[0].lineDown);
  EXPECT_TRUE(ring.log.empty());
}

TEST_F(LocalBridge, AStopBeforeThePickedRequestIsTakenSendsNothing) {
  start();
  bridge.receiveLocal(asked(1, CardAction::toggleOnce, 0x01));
  bridge.stop();
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fate, LocalFate::notDone);
  EXPECT_EQ(ring.relays[0], 0x00);
  EXPECT_EQ(last("bridge/state"), "offline");
}

TEST_F(LocalBridge, ACardBeyondTheRingIsNotSentAnything) {
  start();
  bridge.receiveLocal(asked(1, CardAction::switchOn, 0x01, 0, 5));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fate, LocalFate::notDone);
  EXPECT_EQ(answers[0].ring.cards.size(), 2u);
  EXPECT_TRUE(ring.log.empty());
}

TEST_F(LocalBridge, CancellingEndsALocalPulseNow) {
  start();
  bridge.receiveLocal(asked(9, CardAction::pulseOn, 0x10, 60'000));
  settle();
  bridge.cancelLocal(9);
  settle();
  EXPECT_EQ(ring.relays[0], 0x00);
  EXPECT_EQ(ring.count(CardAction::pulseOff), 1);
}

// The daemon hands a request over and, in the same pass, the cancel of an asker that has gone:
// the request is picked at once, and must still be dropped, as nothing of it was sent.
TEST_F(LocalBridge, ACancelDropsARequestPickedButNotSent) {
  start();
  for (const CardAction action : {CardAction::pulseOn, CardAction::switchOn}) {
    answers.clear();
    bridge.receiveLocal(asked(5, action, 0x01, 8'000));
    bridge.cancelLocal(5);
    settle();
    EXPECT_TRUE(ring.log.empty()) << ring.log.size() << " actions went out";
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].final);
    EXPECT_EQ(answers[0].fate, LocalFate::notDone);
    EXPECT_EQ(ring.relays[0], 0x00);
  }
  // The line goes on serving the next.
  bridge.receiveLocal(asked(6, CardAction::switchOn, 0x02));
  settle();
  EXPECT_EQ(ring.relays[0], 0x02);
}

// A cancel while the pulse's on is out: the card's answer goes to the asker, and the pulse ends
// as soon as it is on.
TEST_F(LocalBridge, ACancelWhileThePulsesOnIsOutEndsItAtOnce) {
  start();
  bridge.receiveLocal(asked(7, CardAction::pulseOn, 0x01, 8'000));
  const auto on = bridge.nextRequest();
  ASSERT_TRUE(on);
  bridge.cancelLocal(7);
  bridge.cardDone(ring.run(*on));
  settle();
  wait(0);
  EXPECT_EQ(ring.relays[0], 0x00);
  EXPECT_EQ(ring.count(CardAction::pulseOff), 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].final);
}

// A toggle whose line failed is answered with the failure, never sent again.
TEST_F(LocalBridge, AToggleOnAFailingLineIsAnsweredOnce) {
  start();
  ring.lineFails = true;
  bridge.receiveLocal(asked(1, CardAction::toggleOnce, 0x01));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result.outcome, card::Outcome::lineFailed);
  EXPECT_EQ(ring.count(CardAction::toggleOnce), 1);
  EXPECT_FALSE(bridge.lineUp());
}

// A pulse's on step that may have switched without a word back leaves its end with the bridge,
// for one card and for every card alike: written once the line is back and a card still holds
// the relays on.
class LostPulseAnswer : public LocalBridge, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(LostPulseAnswer, LeavesItsEndToTheBridge) {
  const std::uint8_t card = GetParam();
  start();
  ring.answerLost = true;
  bridge.receiveLocal(asked(1, CardAction::pulseOn, 0x04, 500, card));
  settle();
  ASSERT_FALSE(bridge.lineUp());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].final);
  const std::uint8_t on[2] = {ring.relays[0], ring.relays[1]};
  EXPECT_EQ(on[0] | on[1], 0x04);
  bridge.portOpened();
  settle();
  wait(500);
  EXPECT_EQ(ring.relays[0], 0x00);
  EXPECT_EQ(ring.relays[1], 0x00);
  EXPECT_EQ(ring.count(CardAction::pulseOff), card == 0 ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(LocalBridge, LostPulseAnswer, ::testing::Values(0, 2),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("EveryCard")
                                                  : "Card" + std::to_string(info.param);
                         });

TEST_F(LocalBridge, AScanSetsTheRingUpAgain) {
  start();
  bridge.receiveLocal(asked(1, CardAction::setUpRing, 0));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fate, LocalFate::done);
  EXPECT_EQ(answers[0].result.cards.size(), 2u);
  EXPECT_EQ(ring.count(CardAction::setUpRing), 1);
}

}  // namespace
}  // namespace schaltix::bridge

namespace schaltix::bridge {
namespace {

// While the line is lent nothing is sent; once back, the pulse that fell due ends first, the
// command that came meanwhile is run, and every card is read.
TEST_F(LocalBridge, ALentLineHoldsEverythingUntilItIsBack) {
  start();
  bridge.receiveLocal(asked(1, CardAction::pulseOn, 0x80, 100));
  settle();
  bridge.lendLine();
  ring.log.clear();
  bridge.receive(Message{"schaltix/bench/card2/relay1/set", "ON", false, "", ""});
  bridge.receiveLocal(asked(2, CardAction::switchOn, 0x02, 0, 2));
  wait(500);
  EXPECT_TRUE(ring.log.empty());
  EXPECT_FALSE(bridge.hasRequest());
  ring.relays[0] |= 0x01;  // the run that had the line switched relay 1
  bridge.lineReturned();
  settle();
  ASSERT_FALSE(ring.log.empty());
  EXPECT_EQ(ring.log.front(), (CardRequest{CardAction::pulseOff, 1, 0x80}));
  EXPECT_EQ(ring.relays[0], 0x01);
  EXPECT_EQ(ring.relays[1], 0x03);
  EXPECT_EQ(last("card1/relay1"), "ON");
  EXPECT_EQ(last("card2/relay2"), "ON");
}

TEST_F(LocalBridge, AStopWhileLentEndsThePulsesOnceTheLineIsBack) {
  start();
  bridge.receiveLocal(asked(1, CardAction::pulseOn, 0x80, 60'000));
  settle();
  bridge.lendLine();
  bridge.stop();
  settle();
  EXPECT_FALSE(bridge.finished());
  EXPECT_EQ(ring.relays[0], 0x80);
  bridge.lineReturned();
  settle();
  EXPECT_TRUE(bridge.finished());
  EXPECT_EQ(ring.relays[0], 0x00);
}

// Once "offline" is out, a line lent and handed back publishes nothing retained, though it
// makes the option bytes unknown again.
TEST_F(LocalBridge, ALineLentAfterTheStopPublishesNothingRetained) {
  start();
  bridge.receiveLocal(asked(1, CardAction::readOptions, 0));
  settle();
  bridge.stop();
  settle();
  ASSERT_TRUE(bridge.finished());
  seen.clear();
  bridge.lendLine();
  bridge.lineReturned();
  settle();
  for (const Publication& p : seen) EXPECT_FALSE(p.retain) << p.topic << " " << p.payload;
}

}  // namespace
}  // namespace schaltix::bridge

namespace schaltix::bridge {
namespace {

TEST_F(LocalBridge, OptionsWrittenAreReadBackAndSaid) {
  start();
  bridge.receiveLocal(asked(1, CardAction::setOptions, 0x03));
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].token, 1u);
  ASSERT_EQ(ring.log.size(), 2u);
  EXPECT_EQ(ring.log[0].action, CardAction::setOptions);
  EXPECT_EQ(ring.log[1].action, CardAction::readOptions);
  EXPECT_NE(last("bridge/event").find("card 1 options 0x01"), std::string::npos)
      << last("bridge/event");
}

}  // namespace
}  // namespace schaltix::bridge
