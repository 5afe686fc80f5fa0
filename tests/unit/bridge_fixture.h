// The bridge over a small model of a ring of cards, with the daemon's loop in a few lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"

namespace schaltix::bridge::testing {

class FakeClock : public Clock {
 public:
  std::int64_t nowMs() override { return ms; }
  std::int64_t ms = 1'000'000;
};

// A small model of a ring of cards, answering each action as the card library would.
struct FakeRing {
  struct Card {
    std::uint8_t relays = 0;
    std::uint8_t firmware = 11;
    bool addressed = false;  // set by a setup, forgotten when the power goes
    bool broadcasts = true;
    std::uint8_t options = 1;  // forgotten with the power, as the relays are
  };

  std::vector<Card> cards;
  int loseAnswers = 0;  // the next actions are carried out, but their answers are lost
  bool silent = false;  // nothing answers, nothing is done
  bool lineDown = false;
  std::int64_t costMs = 0;  // each action's time on the line
  std::vector<CardRequest> log;

  explicit FakeRing(int n = 2) : cards(static_cast<std::size_t>(n)) {}

  void powerCut() {
    for (Card& c : cards) c = Card{0, c.firmware, false, c.broadcasts};
  }

  card::ActionResult run(const CardRequest& r) {
    log.push_back(r);
    card::ActionResult result;
    if (lineDown) {
      result.outcome = card::Outcome::lineFailed;
      result.portError.status = PortStatus::hungUp;
      result.detail = "the line hung up";
      return result;
    }
    const bool lost = loseAnswers > 0;
    if (lost) --loseAnswers;
    auto notConfirmed = [&](const char* why) {
      result.outcome = card::Outcome::notConfirmed;
      result.detail = why;
      return result;
    };
    if (silent || cards.empty()) return notConfirmed("no answer");
    if (r.action == CardAction::setUpRing) {
      for (std::size_t i = 0; i < cards.size(); ++i) {
        cards[i].addressed = true;
        result.cards.push_back({static_cast<std::uint8_t>(i + 1), cards[i].firmware});
      }
      if (lost) return notConfirmed("no answer");
      result.outcome = card::Outcome::confirmed;
      return result;
    }
    if (r.card == 0) {
      for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i].addressed) return notConfirmed("the broadcast did not come back");
        if (!cards[i].broadcasts) continue;
        if (r.action == CardAction::setOptions) cards[i].options = r.relays;
        const bool options =
            r.action == CardAction::readOptions || r.action == CardAction::setOptions;
        result.cards.push_back(
            {static_cast<std::uint8_t>(i + 1), options ? cards[i].options : cards[i].relays});
      }
      if (lost) return notConfirmed("no answer");
      result.outcome = card::Outcome::confirmed;
      return result;
    }
    if (r.card > cards.size() || !cards[r.card - 1].addressed)
      return notConfirmed("no card has that address");
    Card& c = cards[r.card - 1];
    switch (r.action) {
      case CardAction::setRelays:
        c.relays = r.relays;
        break;
      case CardAction::switchOn:
      case CardAction::pulseOn:
        c.relays |= r.relays;
        break;
      case CardAction::switchOff:
      case CardAction::pulseOff:
        c.relays &= static_cast<std::uint8_t>(~r.relays);
        break;
      case CardAction::toggleOnce:
        c.relays ^= r.relays;
        break;
      case CardAction::setOptions:
        c.options = r.relays;
        break;
      default:
        break;
    }
    if (lost) {
      // An unconfirmed pulse is switched off again by the library.
      if (r.action == CardAction::pulseOn) c.relays &= static_cast<std::uint8_t>(~r.relays);
      return notConfirmed("no answer");
    }
    result.outcome = card::Outcome::confirmed;
    const bool options = r.action == CardAction::readOptions || r.action == CardAction::setOptions;
    result.cards.push_back({r.card, options ? c.options : c.relays});
    return result;
  }
};

inline const std::string kBase = "schaltix/bench/";

// A bridge that keeps asking (a request after every outcome, a deadline that never moves on)
// fails the test after this many rounds instead of hanging it.
constexpr int kMaxRounds = 100'000;

// The bridge over the fake ring, with the daemon's loop: every request run at once, every
// deadline met.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge(config(), clock) {}
  explicit BridgeTest(BridgeConfig c) : bridge(std::move(c), clock) {}

  static BridgeConfig config() {
    BridgeConfig c;
    c.id = "bench";
    c.version = "2013.08.18";
    c.port = "/dev/ttyUSB0";
    c.pollMs = 5000;
    c.names[1].name = "Bench 1";
    c.names[1].relays[4] = "Lamp";
    return c;
  }

  void settle() {
    for (int round = 0;; ++round) {
      for (Publication& p : bridge.takePublications()) seen.push_back(std::move(p));
      const auto request = bridge.nextRequest();
      if (!request) break;
      if (round == kMaxRounds) {
        ADD_FAILURE() << "the bridge never stops asking for card actions";
        return;
      }
      clock.ms += ring.costMs;
      card::ActionResult result = ring.run(*request);
      std::vector<std::uint8_t> relays;
      for (const FakeRing::Card& c : ring.cards) relays.push_back(c.relays);
      history.push_back({clock.ms, std::move(relays)});
      bridge.cardDone(result);
    }
  }

  // Lets time pass to `ms` later, waking the bridge at each deadline it asks for.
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
    bridge.brokerConnected("5");
    bridge.portOpened();
    settle();
  }

  void send(const std::string& levels, const std::string& payload, bool retained = false,
            const std::string& responseTopic = "", const std::string& correlation = "") {
    bridge.receive(Message{kBase + levels, payload, retained, responseTopic, correlation});
    settle();
  }

  // Every publication on `topic` since the start, in order.
  std::vector<Publication> on(const std::string& topic) const {
    std::vector<Publication> found;
    for (const Publication& p : seen)
      if (p.topic == topic) found.push_back(p);
    return found;
  }
  std::string last(const std::string& topic) const {
    const auto found = on(topic);
    return found.empty() ? std::string("(none)") : found.back().payload;
  }
  std::size_t mark() {
    ring.log.clear();
    seen.clear();
    return 0;
  }
  // The switching actions the ring was asked for (anything but setup and reads).
  std::vector<CardRequest> writes() const {
    std::vector<CardRequest> found;
    for (const CardRequest& r : ring.log)
      if (r.action != CardAction::setUpRing && r.action != CardAction::readRelays)
        found.push_back(r);
    return found;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> found;
    for (const Publication& p : on(kBase + "bridge/event")) found.push_back(p.payload);
    return found;
  }

  // What every card held after each action, and when.
  struct Held {
    std::int64_t ms = 0;
    std::vector<std::uint8_t> relays;
  };

  FakeClock clock;
  FakeRing ring;
  Bridge bridge;
  std::vector<Publication> seen;
  std::vector<Held> history;
};

// The same bridge announcing itself to Home Assistant one entity at a time.
class EntityFormBridgeTest : public BridgeTest {
 protected:
  EntityFormBridgeTest() : BridgeTest(entityForm()) {}
  static BridgeConfig entityForm() {
    BridgeConfig c = config();
    c.discoveryForm = DiscoveryForm::entity;
    return c;
  }
};

}  // namespace schaltix::bridge::testing
