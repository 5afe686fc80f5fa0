// The bridge driven through any order of events: messages (commands with ids, pulses, merges,
// retained ones, junk), card outcomes, time, broker and line losses and a stop, with a model
// of the cards' relays built from the actions it asks for and the outcomes fed back. Whatever
// the order, it must hold:
// - one reply for each command that asked for one, while the broker stayed;
// - no switching action on a line before a setup on it was confirmed;
// - no state published that the last confirmed answer of its card does not show;
// - after finished(), nothing a pulse switched on is left on (unless the bridge could not help
//   it: the end failed its tries, the line or ring was gone at the stop, or the card left);
// - a deadline that has come brings work or moves on: never a busy loop;
// - a stop always ends, with "offline" last.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/payloads.h"

namespace {

using namespace schaltix;
using namespace schaltix::bridge;

// Which property broke is said before the abort, so that a found input explains itself.
void require(bool holds, int line) {
  if (holds) return;
  std::fprintf(stderr, "property at bridge_state_fuzz.cpp:%d broken\n", line);
  std::abort();
}
#define REQUIRE(holds) require(holds, __LINE__)

class FuzzClock : public Clock {
 public:
  std::int64_t nowMs() override { return ms; }
  std::int64_t ms = 1'000'000;
};

const std::string kBase = "s/f/";

struct ModelCard {
  std::uint8_t relays = 0;
  bool addressed = false;
  std::uint8_t owned = 0;    // switched on by a pulse, and no command took it over since
  std::uint8_t excused = 0;  // the bridge could not end these: see the header
  int failedEnds[8] = {};    // unconfirmed ends of an owned relay
};

class Harness {
 public:
  explicit Harness(FuzzedDataProvider& in) : in_(in), bridge_(config(), clock_) {
    cards_.resize(in_.ConsumeIntegralInRange<std::size_t>(1, 4));
    ringSize_ = cards_.size();
  }

  void run() {
    // Most runs start where the daemon usually is: broker and line up, the ring set up.
    if (in_.ConsumeIntegralInRange<int>(0, 3) != 0) warmStart();
    int steps = 0;
    while (in_.remaining_bytes() > 0 && steps++ < 400) step();
    stopAndFinish();
  }

 private:
  static BridgeConfig config() {
    BridgeConfig c;
    c.baseTopic = "s";
    c.id = "f";
    c.version = "fuzz";
    c.port = "/dev/ttyUSB0";
    c.pollMs = 5000;
    return c;
  }

  void step() {
    const int what = in_.ConsumeIntegralInRange<int>(0, 15);
    switch (what) {
      case 6:
        runAction();
        break;
      case 7:
      case 8:
        // The loop catching up: every action waiting, each with its outcome.
        for (int i = 0; i < 8 && (inHand_ || bridge_.hasRequest()); ++i) runAction();
        break;
      case 9:
      case 10:
        tick(in_.ConsumeIntegralInRange<std::int64_t>(0, 7000));
        break;
      case 11:
        if (bridge_.finished()) {
          // The loop is gone by now.
        } else if (brokerUp_) {
          bridge_.brokerLost();
          brokerUp_ = false;
          ++brokerEpoch_;
        } else {
          bridge_.brokerConnected(in_.ConsumeBool() ? "5" : "3.1.1");
          brokerUp_ = true;
        }
        break;
      case 12:
        if (portOpen_) {
          lineGone();
          bridge_.portLost("POLLHUP");
        } else {
          portOpen_ = true;
          bridge_.portOpened();
        }
        break;
      case 13: {
        // A power cut of one card: it forgets its address and its relays.
        ModelCard& c = cards_[in_.ConsumeIntegralInRange<std::size_t>(0, cards_.size() - 1)];
        c.relays = 0;
        c.addressed = false;
        break;
      }
      case 14:
        // Cards join or leave (seen at the next setup).
        ringSize_ = in_.ConsumeIntegralInRange<std::size_t>(1, cards_.size());
        break;
      case 15:
        if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) stop();
        break;
      default:
        message();
        if (in_.ConsumeBool())
          for (int i = 0; i < 8 && (inHand_ || bridge_.hasRequest()); ++i) runAction();
        break;
    }
    drain();
  }

  void warmStart() {
    bridge_.brokerConnected("5");
    brokerUp_ = true;
    portOpen_ = true;
    bridge_.portOpened();
    while (const auto r = bridge_.nextRequest()) {
      card::ActionResult result;
      result.outcome = card::Outcome::confirmed;
      if (r->action == CardAction::setUpRing) {
        setUpOnLine_ = true;
        for (std::size_t i = 0; i < ringSize_; ++i) {
          cards_[i].addressed = true;
          result.cards.push_back({static_cast<std::uint8_t>(i + 1), 11});
        }
      } else {
        for (std::size_t i = 0; i < ringSize_; ++i) {
          if (r->card != 0 && r->card != i + 1) continue;
          result.cards.push_back({static_cast<std::uint8_t>(i + 1), cards_[i].relays});
          lastConfirmed_[static_cast<int>(i + 1)] = cards_[i].relays;
        }
      }
      bridge_.cardDone(result);
      drain();
    }
  }

  // --- messages ---------------------------------------------------------------------------

  std::string relayTopic() {
    return "card" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 5)) + "/relay" +
           std::to_string(in_.ConsumeIntegralInRange<int>(1, 8)) + "/set";
  }

  std::string idPart() {
    if (in_.ConsumeBool()) return "";
    return R"(, "id": "i)" + std::to_string(in_.ConsumeIntegralInRange<int>(0, 6)) + "\"";
  }

  void message() {
    std::string topic;
    std::string payload;
    bool output = false;
    switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
        topic = relayTopic();
        payload = in_.PickValueInArray({"ON", "OFF", "TOGGLE"});
        break;
      case 1:
        topic = relayTopic();
        payload = std::string(R"({"state": ")") + in_.PickValueInArray({"ON", "OFF", "TOGGLE"}) +
                  "\"" + idPart() + "}";
        break;
      case 2:
      case 3:
        topic = relayTopic();
        payload = std::string(R"({"state": ")") + in_.PickValueInArray({"ON", "OFF", "TOGGLE"}) +
                  R"(", "for": )" +
                  std::to_string(in_.ConsumeIntegralInRange<int>(1, 8000) / 1000.0) + idPart() +
                  "}";
        break;
      case 4:
        topic = "card" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 5)) + "/set";
        payload = in_.ConsumeBool()
                      ? R"({"relays": )" + std::to_string(in_.ConsumeIntegral<std::uint8_t>()) +
                            idPart() + "}"
                      : std::string(R"({")") + in_.PickValueInArray({"on", "off", "toggle"}) +
                            R"(": [)" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 8)) +
                            "]" + idPart() + "}";
        break;
      case 5:
        topic = "card" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 5)) + "/get";
        payload = in_.ConsumeBool() ? "" : "{" + idPart() + "}";
        if (payload.rfind("{, ", 0) == 0) payload.erase(1, 2);
        break;
      case 6:
        topic = std::string("bridge/request/") + in_.PickValueInArray({"rescan", "poll"});
        payload = "";
        break;
      case 7:
        topic = "bridge/request/remove";
        payload =
            R"({"card": )" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 5)) + idPart() + "}";
        break;
      case 8:
        // Our own states, as another client might write them.
        topic = "card" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 4)) + "/relay1";
        payload = in_.ConsumeBool() ? "ON" : "OFF";
        output = true;
        break;
      default:
        topic = in_.ConsumeBool() ? relayTopic() : in_.ConsumeRandomLengthString(24);
        payload = in_.ConsumeRandomLengthString(64);
        break;
    }
    const bool retained = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::string responseTopic;
    const int reply = in_.ConsumeIntegralInRange<int>(0, 5);
    if (!output && reply >= 2) {
      responseTopic = "r/" + std::to_string(nextReply_++);
      if (!(retained && payload.empty()) && !isOutput(topic))
        expected_[responseTopic] = brokerEpoch_;
    } else if (!output && reply == 1) {
      responseTopic = kBase + "card1/relay1/set";  // refused: never published there
    }
    if (!brokerUp_) {  // nothing comes while the broker is away
      expected_.erase(responseTopic);
      return;
    }
    bridge_.receive(Message{kBase + topic, payload, retained, responseTopic, "c"});
  }

  // A topic of ours that the bridge publishes, not a command: no answer.
  static bool isOutput(const std::string& topic) {
    const ParsedCommand parsed = parseCommand(topic, "");
    return parsed.topic == TopicKind::output;
  }

  // --- card actions -----------------------------------------------------------------------

  void runAction() {
    if (!inHand_) {
      inHand_ = bridge_.nextRequest();
      inHandLine_ = lineEpoch_;
    }
    if (!inHand_) return;
    const CardRequest r = *inHand_;
    inHand_.reset();
    clock_.ms += in_.ConsumeIntegralInRange<int>(0, 300);
    if (!portOpen_ || inHandLine_ != lineEpoch_) {
      // The port closed since: the daemon cannot run it, and takes the port for lost.
      lineGone();
      card::ActionResult closed;
      closed.outcome = card::Outcome::lineFailed;
      closed.detail = "the port is closed";
      bridge_.cardDone(closed);
      drain();
      return;
    }
    bridge_.cardDone(outcome(r));
    drain();  // what it published, against what the card confirmed by now
  }

  static bool switching(CardAction a) {
    return a != CardAction::setUpRing && a != CardAction::readRelays;
  }

  std::uint8_t applied(const CardRequest& r, std::uint8_t relays) {
    switch (r.action) {
      case CardAction::setRelays:
        return r.relays;
      case CardAction::switchOn:
      case CardAction::pulseOn:
        return static_cast<std::uint8_t>(relays | r.relays);
      case CardAction::switchOff:
      case CardAction::pulseOff:
        return static_cast<std::uint8_t>(relays & ~r.relays);
      case CardAction::toggleOnce:
        return static_cast<std::uint8_t>(relays ^ r.relays);
      default:
        return relays;
    }
  }

  // What a card that takes the frame does with it, and what a pulse owns after it.
  void apply(const CardRequest& r, ModelCard& c) {
    c.relays = applied(r, c.relays);
    if (r.action == CardAction::pulseOn) c.owned |= r.relays;
    if (r.action == CardAction::pulseOff) c.owned &= static_cast<std::uint8_t>(~r.relays);
  }

  card::ActionResult outcome(const CardRequest& r) {
    card::ActionResult result;
    result.tries = in_.ConsumeIntegralInRange<int>(1, 3);
    const int kind = in_.ConsumeIntegralInRange<int>(0, 15);
    if (switching(r.action)) {
      REQUIRE(setUpOnLine_);
      // A command takes its relays over from a pulse.
      if (r.action != CardAction::pulseOn && r.action != CardAction::pulseOff) {
        const std::uint8_t bits = r.action == CardAction::setRelays ? 0xFF : r.relays;
        for (std::size_t i = 0; i < ringSize_; ++i)
          if (r.card == 0 || r.card == i + 1) {
            cards_[i].owned &= static_cast<std::uint8_t>(~bits);
            cards_[i].excused &= static_cast<std::uint8_t>(~bits);
          }
      }
    }
    if (kind == 0) {
      // The line fails; the frame may have gone out all the same.
      if (switching(r.action) && in_.ConsumeBool() && r.card >= 1 && r.card <= ringSize_ &&
          cards_[r.card - 1].addressed)
        apply(r, cards_[r.card - 1]);
      result.outcome = card::Outcome::lineFailed;
      result.detail = "the line hung up";
      lineGone();
      return result;
    }
    const bool answered = kind >= 3;
    if (r.action == CardAction::setUpRing) {
      if (!answered) {
        setUpOnLine_ = false;
        if (stopped_) excuseAll();
        result.outcome = card::Outcome::notConfirmed;
        result.detail = "no answer";
        return result;
      }
      for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (i < ringSize_) {
          cards_[i].addressed = true;
          result.cards.push_back({static_cast<std::uint8_t>(i + 1), 11});
        } else {
          cards_[i].excused |= cards_[i].owned;  // it left the ring with its pulse
        }
      }
      setUpOnLine_ = true;
      result.outcome = card::Outcome::confirmed;
      return result;
    }
    if (r.card == 0) {
      // A broadcast read: it comes back only through cards that know their address.
      for (std::size_t i = 0; i < ringSize_; ++i)
        if (!cards_[i].addressed) return notConfirmed(result);
      if (!answered) return notConfirmed(result);
      for (std::size_t i = 0; i < ringSize_; ++i) {
        result.cards.push_back({static_cast<std::uint8_t>(i + 1), cards_[i].relays});
        lastConfirmed_[i + 1] = cards_[i].relays;
      }
      result.outcome = card::Outcome::confirmed;
      return result;
    }
    if (r.card > ringSize_ || !cards_[r.card - 1].addressed) {
      // Out of the ring, or without its address: nothing takes the frame.
      if (r.action == CardAction::pulseOff && r.card <= cards_.size())
        countFailedEnd(cards_[r.card - 1], r.relays);
      return notConfirmed(result);
    }
    ModelCard& c = cards_[r.card - 1];
    if (!answered) {
      // The card may have taken the frame; an unconfirmed pulse is switched off again.
      const bool took = in_.ConsumeBool();
      if (took) apply(r, c);
      if (r.action == CardAction::pulseOn) {
        c.relays &= static_cast<std::uint8_t>(~r.relays);
        c.owned &= static_cast<std::uint8_t>(~r.relays);
      }
      if (r.action == CardAction::pulseOff && !took) countFailedEnd(c, r.relays);
      if (r.action == CardAction::toggleOnce && kind == 2) {
        result.outcome = card::Outcome::unexplained;
        result.detail = "unexplained";
        return result;
      }
      return notConfirmed(result);
    }
    apply(r, c);
    result.outcome = card::Outcome::confirmed;
    result.cards.push_back({r.card, c.relays});
    lastConfirmed_[r.card] = c.relays;
    return result;
  }

  card::ActionResult& notConfirmed(card::ActionResult& result) {
    result.outcome = card::Outcome::notConfirmed;
    result.detail = "no answer";
    return result;
  }

  void countFailedEnd(ModelCard& c, std::uint8_t bits) {
    for (int i = 0; i < 8; ++i) {
      const auto bit = static_cast<std::uint8_t>(1u << i);
      if ((bits & bit) != 0 && (c.owned & bit) != 0 && ++c.failedEnds[i] >= kPulseEndTries)
        c.excused |= bit;
    }
  }

  void excuseAll() {
    for (ModelCard& c : cards_) c.excused |= c.owned;
  }

  void lineGone() {
    ++lineEpoch_;
    portOpen_ = false;
    setUpOnLine_ = false;
    if (stopped_) excuseAll();
  }

  // --- time, stop, and what comes out -------------------------------------------------------

  void tick(std::int64_t ms) {
    clock_.ms += ms;
    bridge_.tick();
    drain();
    // A deadline that has come is met by this tick: work to do, or a later deadline.
    if (!bridge_.hasRequest() && !inHand_) {
      const auto next = bridge_.nextDeadline();
      REQUIRE(!next || *next > clock_.ms);
    }
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (!portOpen_) excuseAll();
    bridge_.stop();
  }

  void stopAndFinish() {
    stop();
    drain();
    for (int i = 0; i < 200 && !(bridge_.finished() && !inHand_); ++i) {
      if (inHand_ || bridge_.hasRequest()) {
        runAction();
      } else {
        tick(in_.ConsumeIntegralInRange<std::int64_t>(0, 2000));
      }
      drain();
    }
    REQUIRE(bridge_.finished());
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      const ModelCard& c = cards_[i];
      REQUIRE((c.relays & c.owned & ~c.excused) == 0);
    }
    for (const auto& [topic, epoch] : expected_)
      if (epoch == brokerEpoch_) REQUIRE(replies_[topic] == 1);
  }

  void drain() {
    for (Publication& p : bridge_.takePublications()) {
      REQUIRE(brokerUp_);
      // After "offline", only answers to late messages.
      if (finishedSeen_) REQUIRE(!p.retain);
      check(p);
      all_.push_back(std::move(p));
    }
    if (bridge_.finished() && !finishedSeen_) {
      finishedSeen_ = true;
      if (brokerUp_) {
        REQUIRE(!all_.empty());
        REQUIRE(all_.back().topic == kBase + "bridge/state" && all_.back().payload == "offline");
      }
    }
  }

  void check(const Publication& p) {
    if (p.topic.rfind("r/", 0) == 0) {
      REQUIRE(++replies_[p.topic] == 1);
      return;
    }
    REQUIRE(p.topic != kBase + "card1/relay1/set");
    if (p.topic.rfind(kBase + "card", 0) != 0 || p.payload.empty()) return;
    // card<N> and card<N>/relay<M>: what the card last confirmed.
    const std::string levels = p.topic.substr(kBase.size() + 4);
    const std::size_t slash = levels.find('/');
    const int card = std::atoi(levels.substr(0, slash).c_str());
    const std::string rest = slash == std::string::npos ? "" : levels.substr(slash + 1);
    if (!rest.empty() && rest.rfind("relay", 0) != 0) return;
    const auto confirmed = lastConfirmed_.find(card);
    REQUIRE(confirmed != lastConfirmed_.end());
    if (rest.empty()) {
      REQUIRE(p.payload == cardJson(static_cast<std::uint8_t>(card), confirmed->second));
    } else {
      const int relay = std::atoi(rest.c_str() + 5);
      REQUIRE(p.payload == relayState(confirmed->second, relay));
    }
  }

  FuzzedDataProvider& in_;
  FuzzClock clock_;
  Bridge bridge_;
  std::vector<ModelCard> cards_;
  std::size_t ringSize_ = 4;
  bool brokerUp_ = false;
  int brokerEpoch_ = 0;
  bool portOpen_ = false;
  bool setUpOnLine_ = false;
  bool stopped_ = false;
  bool finishedSeen_ = false;
  int lineEpoch_ = 0;
  int inHandLine_ = 0;
  std::optional<CardRequest> inHand_;
  std::map<int, std::uint8_t> lastConfirmed_;
  int nextReply_ = 0;
  std::map<std::string, int> expected_;  // response topic -> the broker's epoch when sent
  std::map<std::string, int> replies_;
  std::vector<Publication> all_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Harness harness(in);
  harness.run();
  return 0;
}
