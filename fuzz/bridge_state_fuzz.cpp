// The bridge driven through any order of events: messages (commands with ids, pulses, merges,
// retained ones, junk), local requests of schaltixctl (every action, any card, cancels), card
// outcomes (also for an action held while other events come), time, broker and line losses,
// the line lent to another run, and a stop, with a model of the cards' relays built from the
// actions it asks for and the outcomes fed back. Whatever the order, it must hold:
// - one reply for each command that asked for one, while the broker stayed;
// - no card action but a setup on a line before a setup on it was confirmed;
// - no state published that the last confirmed answer of its card does not show;
// - after finished(), nothing a pulse switched on is left on (unless the bridge could not help
//   it: the end failed its tries, the line or ring was gone at the stop, or the card left);
// - while the line is lent nothing starts but what was picked before; once it is back, the
//   cards are read before anything but pulses' ends is done;
// - a deadline that has come brings work or moves on: never a busy loop;
// - a stop always ends, with "offline" last;
// - the broker's commands and the local requests are carried out in the order they came, one
//   kind as the other (told by the order of their confirmed answers);
// - while a command or local request waits, a poll's broadcast follows neither another one nor
//   a pulse's end (but the read after a setup or a returned line, which goes first).
// And for the local requests:
// - every one has exactly one final answer once the bridge finished, with its token; a pulse
//   has at most one "on" answer, before its final one, and only after its on was confirmed;
// - done carries the outcome fed back for its own action, in the call that fed it (a setup
//   that found no ring for one that waited for it; a pulse's end for a pulse), or, only for
//   a pulse whose on was confirmed, the bridge's own word on its end;
// - a confirmed relay answer shows what the cards last confirmed;
// - unknown only for the action in hand when the line went;
// - notDone only for a request whose action never went out: an action that can only be a
//   local request's is always answered from its own outcome, or unknown;
// - a request cancelled before anything of it went out is answered notDone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/payloads.h"
#include "stateful_fuzz.h"

namespace {

using namespace schaltix;
using namespace schaltix::bridge;

using fuzz::FuzzClock;

const std::string kBase = "s/f/";

struct ModelCard {
  std::uint8_t relays = 0;
  bool addressed = false;
  std::uint8_t owned = 0;    // switched on by a pulse, and no command took it over since
  std::uint8_t excused = 0;  // the bridge could not end these: see the header
  int failedEnds[8] = {};    // unconfirmed ends of an owned relay
  std::uint8_t options = 0;
};

// A local request as it was asked, and what was answered to it so far.
struct Asked {
  LocalRequest request;
  int finals = 0;
  bool onAnswered = false;              // a pulse's word that its relays are on
  bool sent = false;                    // its action went out, as its answers or its shape show
  bool cancelledUnsent = false;         // cancelled while nothing of it was out
  LocalFate fate = LocalFate::notDone;  // of its final answer
  std::uint64_t arrival = 0;            // its place in the line, when it had to wait
};

// An outcome fed back, to tell whose it is when it comes back in an answer.
struct Fed {
  CardRequest request;
  card::ActionResult result;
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
          queued_.clear();  // their answers are lost with the broker
          ++brokerEpoch_;
        } else {
          bridge_.brokerConnected(in_.ConsumeBool() ? "5" : "3.1.1");
          brokerUp_ = true;
        }
        break;
      case 12:
        if (portOpen_) {
          portLost();
        } else {
          portOpen_ = true;
          lastFed_ = Last::other;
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
        switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
          case 0:
            stop();
            break;
          case 5:
            cancelLocal();
            break;
          case 6:
            takeAction();  // held while the next events come
            break;
          case 7:
            lendOrReturn();
            break;
          default:
            localRequest();
            break;
        }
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
    // The picks drain() noted were taken here: the next one is noted when it comes.
    pickNoted_ = false;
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
    const int kind = in_.ConsumeIntegralInRange<int>(0, 10);
    // A command on a card, which waits its turn in the line (a ring request waits for a poll).
    const bool forACard = kind <= 5;
    switch (kind) {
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
    drain();
    // Without an id its answer is its own, not a repeat's: it tells when it was carried out.
    if (forACard && !retained && responseTopic.rfind("r/", 0) == 0 &&
        payload.find("\"id\"") == std::string::npos && replies_[responseTopic] == 0)
      queued_[responseTopic] = ++arrivals_;
  }

  // A topic of ours that the bridge publishes, not a command: no answer.
  static bool isOutput(const std::string& topic) {
    const ParsedCommand parsed = parseCommand(topic, "");
    return parsed.topic == TopicKind::output;
  }

  // --- card actions -----------------------------------------------------------------------

  // The daemon takes an action and runs it before anything else; the API lets the caller hold
  // one while other events come, which is where a lost line leaves it in doubt.
  void takeAction() {
    if (inHand_) return;
    inHand_ = bridge_.nextRequest();
    inHandLine_ = lineEpoch_;
    inHandWhileWaiting_ = pickNoted_ ? pickedWhileWaiting_ : commandsWaiting();
    pickNoted_ = false;
    if (!inHand_) return;
    owner_ = onlyLocal(*inHand_);
    // While the line is lent nothing starts but what was picked before.
    if (lent_) REQUIRE(std::exchange(pickedBeforeLent_, false));
    if (readBackDue_) {
      const CardAction a = inHand_->action;
      REQUIRE(a == CardAction::pulseOff || a == CardAction::switchOn ||
              a == CardAction::readRelays || a == CardAction::setUpRing);
      if (a == CardAction::setUpRing || (a == CardAction::readRelays && inHand_->card == 0))
        readBackDue_ = false;
    }
  }

  // A run that does not know the bridge has the line for a while; it sets the ring up as a
  // setup of the bridge's would, and may switch a card behind the bridge's back. Once the line
  // is back the cards are read before anything else is done (but pulses' ends that fell due).
  void lendOrReturn() {
    if (!lent_) {
      lent_ = true;
      pickedBeforeLent_ = bridge_.hasRequest();
      bridge_.lendLine();
      return;
    }
    // The line went only once the action in hand and the one picked before were done.
    for (int i = 0; i < 2 && (inHand_ || bridge_.hasRequest()); ++i) runAction();
    if (portOpen_ && in_.ConsumeBool()) {
      for (std::size_t i = 0; i < ringSize_; ++i) cards_[i].addressed = true;
      ModelCard& c = cards_[in_.ConsumeIntegralInRange<std::size_t>(0, ringSize_ - 1)];
      const auto relays = in_.ConsumeIntegral<std::uint8_t>();
      // What it switched on is its own, not what is left of a pulse.
      c.owned &= static_cast<std::uint8_t>(~(relays & ~c.relays));
      c.relays = relays;
    }
    lent_ = false;
    readBackDue_ = bridge_.phase() == Phase::running;
    lastFed_ = Last::other;
    readBackOwed_ = readBackDue_;
    bridge_.lineReturned();
  }

  void runAction() {
    takeAction();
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
      feed(r, closed);
      return;
    }
    feed(r, outcome(r));  // and what it published, against what the card confirmed by now
  }

  // Each outcome fed back is told apart by its words, so that an answer shows whose it carries.
  void feed(const CardRequest& r, card::ActionResult result) {
    result.detail += " #" + std::to_string(fed_.size());
    fedNow_ = fed_.size();
    fedByDetail_[result.detail] = fed_.size();
    fed_.push_back({r, result});
    usedByLocal_ = false;
    bridge_.cardDone(result);
    drain();
    fedNow_.reset();
    // A broadcast read that no local request asked for is a poll's.
    const bool poll = r.action == CardAction::readRelays && r.card == 0 && r.relays == 0 &&
                      !usedByLocal_ && result.outcome != card::Outcome::lineFailed;
    if (poll && !readBackOwed_ && lastFed_ != Last::other) REQUIRE(!inHandWhileWaiting_);
    lastFed_ =
        poll ? Last::poll : (r.action == CardAction::pulseOff ? Last::pulseEnd : Last::other);
    // A ring set up is read once before any command, after the pulses' ends that fell due.
    if (poll) readBackOwed_ = false;
    if (r.action == CardAction::setUpRing && card::confirmed(result)) readBackOwed_ = true;
    // An action that only a local request asks for is answered from its own outcome (unless
    // a lost line took it before: then it was answered unknown).
    if (owner_) REQUIRE(asked_[*owner_].sent);
    owner_.reset();
  }

  static bool switching(CardAction a) {
    return a != CardAction::setUpRing && a != CardAction::readRelays && !options(a);
  }

  static bool options(CardAction a) {
    return a == CardAction::readOptions || a == CardAction::setOptions;
  }

  // What a card that takes the frame does with it, and what a pulse owns after it.
  void apply(const CardRequest& r, ModelCard& c) {
    if (r.action == CardAction::setOptions) c.options = r.relays;
    c.relays = fuzz::relaysAfter(r, c.relays);
    if (r.action == CardAction::pulseOn) {
      // A new pulse, a new end to make: nothing of an earlier one's excuses it.
      c.owned |= r.relays;
      c.excused &= static_cast<std::uint8_t>(~r.relays);
      for (int i = 0; i < 8; ++i)
        if ((r.relays & (1u << i)) != 0) c.failedEnds[i] = 0;
    }
    if (r.action == CardAction::pulseOff) c.owned &= static_cast<std::uint8_t>(~r.relays);
  }

  // A card's answer: its option byte to an options action, else its relays.
  card::CardReply reply(const CardRequest& r, std::size_t index) {
    const ModelCard& c = cards_[index];
    const auto address = static_cast<std::uint8_t>(index + 1);
    if (options(r.action)) return {address, c.options};
    lastConfirmed_[address] = c.relays;
    return {address, c.relays};
  }

  // The cards a frame for `card` reaches on the ring as it is now.
  bool reaches(const CardRequest& r, std::size_t index) const {
    return index < ringSize_ && cards_[index].addressed && (r.card == 0 || r.card == index + 1);
  }

  card::ActionResult outcome(const CardRequest& r) {
    card::ActionResult result;
    result.tries = in_.ConsumeIntegralInRange<int>(1, 3);
    const int kind = in_.ConsumeIntegralInRange<int>(0, 15);
    if (r.action != CardAction::setUpRing) REQUIRE(setUpOnLine_);
    if (switching(r.action)) {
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
      if ((switching(r.action) || r.action == CardAction::setOptions) && in_.ConsumeBool())
        for (std::size_t i = 0; i < ringSize_; ++i)
          if (reaches(r, i)) apply(r, cards_[i]);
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
    if (r.card == 0) return broadcast(r, result, answered, kind);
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
    result.cards.push_back(reply(r, r.card - 1));
    return result;
  }

  // Every card at once: the answer comes back only through cards that know their address, and
  // a frame that is not confirmed may have been taken by those that do.
  card::ActionResult broadcast(const CardRequest& r, card::ActionResult& result, bool answered,
                               int kind) {
    bool all = true;
    for (std::size_t i = 0; i < ringSize_; ++i) all = all && cards_[i].addressed;
    const bool reads = r.action == CardAction::readRelays || r.action == CardAction::readOptions;
    if (!all || !answered) {
      if (reads) return notConfirmed(result);
      const bool took = in_.ConsumeBool();
      for (std::size_t i = 0; i < ringSize_; ++i) {
        if (!reaches(r, i)) continue;
        ModelCard& c = cards_[i];
        if (took) apply(r, c);
        if (r.action == CardAction::pulseOn) {
          c.relays &= static_cast<std::uint8_t>(~r.relays);
          c.owned &= static_cast<std::uint8_t>(~r.relays);
        }
      }
      if (r.action == CardAction::toggleOnce && kind == 2) {
        result.outcome = card::Outcome::unexplained;
        result.detail = "unexplained";
        return result;
      }
      return notConfirmed(result);
    }
    for (std::size_t i = 0; i < ringSize_; ++i) {
      if (!reads) apply(r, cards_[i]);
      result.cards.push_back(reply(r, i));
    }
    result.outcome = card::Outcome::confirmed;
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
    readBackDue_ = false;
    portOpen_ = false;
    setUpOnLine_ = false;
    if (stopped_) excuseAll();
  }

  // --- local requests ---------------------------------------------------------------------

  void localRequest() {
    LocalRequest r;
    r.token = nextToken_++;
    r.action = in_.PickValueInArray(
        {CardAction::readRelays, CardAction::switchOn, CardAction::switchOff,
         CardAction::toggleOnce, CardAction::setRelays, CardAction::pulseOn, CardAction::setUpRing,
         CardAction::readOptions, CardAction::setOptions});
    const int card = in_.ConsumeIntegralInRange<int>(0, 7);
    r.card = card <= 5 ? static_cast<std::uint8_t>(card)
                       : (card == 6 ? 255 : in_.ConsumeIntegral<std::uint8_t>());
    r.relays = in_.ConsumeIntegral<std::uint8_t>();
    r.pulseMs = in_.ConsumeIntegralInRange<int>(0, 7) != 0
                    ? in_.ConsumeIntegralInRange<std::uint32_t>(0, 8000)
                    : in_.ConsumeIntegral<std::uint32_t>();
    r.who.pid = static_cast<std::int64_t>(r.token);
    asked_[r.token] = Asked{r};
    bridge_.receiveLocal(r);
    drain();
    if (asked_[r.token].finals == 0) asked_[r.token].arrival = ++arrivals_;
  }

  // Its asker has gone or asked to stop; sometimes one the bridge never heard of.
  void cancelLocal() {
    std::uint64_t token = nextToken_;
    if (!asked_.empty() && in_.ConsumeBool()) {
      auto it = asked_.begin();
      std::advance(it, in_.ConsumeIntegralInRange<std::size_t>(0, asked_.size() - 1));
      token = it->first;
    }
    // Cancelled before anything of it went out (queued, or picked and not yet taken): it is
    // dropped, and its one answer says it was not done.
    const auto asked = asked_.find(token);
    if (asked != asked_.end() && asked->second.finals == 0 && !asked->second.sent &&
        !(inHand_ && fits(asked->second.request, *inHand_)))
      asked->second.cancelledUnsent = true;
    const bool dropsWaiting = asked != asked_.end() && waits(asked->second) && !inHand_ &&
                              bridge_.hasRequest() && pickNoted_;
    bridge_.cancelLocal(token);
    if (!dropsWaiting) return;
    // The action picked may have been this request's: dropped, and the bridge picked anew from
    // what waits now. When the pick was another's, what waited when it was picked counts; the
    // model cannot tell the two apart, so a poll counts as picked while others waited only if
    // they did both then and now (in the second case this loses a check, never makes a false one).
    drain();
    pickedWhileWaiting_ = pickedWhileWaiting_ && commandsWaiting();
  }

  // The card action a request runs as.
  static bool fits(const LocalRequest& q, const CardRequest& r) {
    if (q.action == CardAction::setUpRing) return r.action == CardAction::setUpRing;
    return r.action == q.action && r.card == q.card && r.relays == q.relays;
  }

  // An end of the pulse a request asked for.
  static bool endOf(const LocalRequest& q, const CardRequest& r) {
    return q.action == CardAction::pulseOn && r.action == CardAction::pulseOff &&
           (q.card == 0 || r.card == q.card) && (r.relays & q.relays) != 0;
  }

  // Actions none of the bridge's own work takes: options written, a read with relay bits, and
  // switching every card at once. The oldest request still waiting that fits is theirs.
  std::optional<std::uint64_t> onlyLocal(const CardRequest& r) {
    const bool local = r.action == CardAction::setOptions ||
                       (r.action == CardAction::readRelays && r.relays != 0) ||
                       (r.card == 0 && switching(r.action));
    if (!local) return std::nullopt;
    for (const auto& [token, q] : asked_)
      if (q.finals == 0 && !q.sent && fits(q.request, r)) return token;
    REQUIRE(false);  // the bridge ran what nobody asked for
    return std::nullopt;
  }

  const Fed* fedOf(const card::ActionResult& result) const {
    const auto it = fedByDetail_.find(result.detail);
    if (it == fedByDetail_.end()) return nullptr;
    const Fed& f = fed_[it->second];
    REQUIRE(f.result.outcome == result.outcome && f.result.tries == result.tries &&
            f.result.cards.size() == result.cards.size());
    for (std::size_t i = 0; i < result.cards.size(); ++i)
      REQUIRE(f.result.cards[i].address == result.cards[i].address &&
              f.result.cards[i].data == result.cards[i].data);
    return &f;
  }

  bool fedNow(const Fed* f) const { return f != nullptr && fedNow_ && f == &fed_[*fedNow_]; }

  void drainLocal() {
    int unknowns = 0;
    for (const LocalAnswer& a : bridge_.takeLocalAnswers()) {
      const auto it = asked_.find(a.token);
      REQUIRE(it != asked_.end());
      Asked& q = it->second;
      REQUIRE(q.finals == 0);  // nothing after the final answer
      REQUIRE(!a.lineDown || a.fate == LocalFate::notDone);
      if (!a.final) {
        pulseOn(q, a);
        continue;
      }
      ++q.finals;
      q.fate = a.fate;
      REQUIRE(!q.cancelledUnsent || a.fate == LocalFate::notDone);
      switch (a.fate) {
        case LocalFate::notDone:
          REQUIRE(!q.sent && !q.onAnswered && !(owner_ && *owner_ == a.token));
          REQUIRE(a.result.cards.empty() && !card::confirmed(a.result));
          break;
        case LocalFate::unknown:
          REQUIRE(lostInHand_ && fits(q.request, *lostInHand_) && !q.sent && ++unknowns == 1);
          q.sent = true;
          break;
        case LocalFate::done:
          done(q, a);
          break;
      }
    }
  }

  // A pulse's relays are on: once, from its own action's confirmed outcome.
  void pulseOn(Asked& q, const LocalAnswer& a) {
    REQUIRE(q.request.action == CardAction::pulseOn && !q.onAnswered);
    REQUIRE(a.fate == LocalFate::done && card::confirmed(a.result) && !a.result.cards.empty());
    const Fed* f = fedOf(a.result);
    REQUIRE(fedNow(f) && fits(q.request, f->request));
    usedByLocal_ = true;
    carriedOut(q.arrival);
    q.onAnswered = true;
    q.sent = true;
    confirmedRelays(a.result);
  }

  void done(Asked& q, const LocalAnswer& a) {
    const Fed* f = fedOf(a.result);
    if (f == nullptr) {
      // The bridge's own word, on how a pulse ended: taken over, lost with the line, unconfirmed.
      REQUIRE(q.onAnswered);
    } else if (q.onAnswered) {
      REQUIRE(endOf(q.request, f->request));
    } else if (fits(q.request, f->request)) {
      REQUIRE(fedNow(f));
      usedByLocal_ = true;
      carriedOut(q.arrival);
      q.sent = true;
    } else {
      // It waited for a setup that found no ring.
      REQUIRE(fedNow(f) && f->request.action == CardAction::setUpRing &&
              !card::confirmed(f->result) && !q.sent);
    }
    const CardAction action = q.request.action;
    const bool relays = action != CardAction::setUpRing && action != CardAction::readOptions &&
                        action != CardAction::setOptions;
    // A broadcast pulse ends card by card; its answer is the last card's end.
    if (relays && !(action == CardAction::pulseOn && q.request.card == 0) &&
        card::confirmed(a.result))
      confirmedRelays(a.result);
  }

  // One more command or local request was carried out: none that came later went before it.
  void carriedOut(std::uint64_t arrival) {
    if (arrival == 0) return;
    REQUIRE(arrival > lastCarriedOut_);
    lastCarriedOut_ = arrival;
  }

  // Whether a command or local request waits for its turn on the line.
  bool commandsWaiting() const {
    if (!queued_.empty()) return true;
    for (const auto& [token, q] : asked_)
      if (waits(q)) return true;
    return false;
  }

  static bool waits(const Asked& q) {
    return q.arrival != 0 && q.finals == 0 && !q.sent && !q.onAnswered;
  }

  void confirmedRelays(const card::ActionResult& result) {
    for (const card::CardReply& reply : result.cards) {
      const auto confirmed = lastConfirmed_.find(reply.address);
      REQUIRE(confirmed != lastConfirmed_.end() && confirmed->second == reply.data);
    }
  }

  // The line goes; the action in hand, if it was taken on this line, is in doubt.
  void portLost() {
    const bool live = inHand_ && inHandLine_ == lineEpoch_;
    lineGone();
    if (live) lostInHand_ = inHand_;
    bridge_.portLost("POLLHUP");
    drain();
    if (owner_ && live) REQUIRE(asked_[*owner_].sent);
    if (live) owner_.reset();
    lostInHand_.reset();
  }

  // Once finished: every request has its one final answer, and a late one is refused at once.
  void allAnswered() {
    localRequest();
    drain();
    for (const auto& [token, q] : asked_) REQUIRE(q.finals == 1);
    REQUIRE(asked_.rbegin()->second.fate == LocalFate::notDone);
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
    if (lent_) lendOrReturn();  // the daemon takes its line back, stopping or not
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
    allAnswered();
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      const ModelCard& c = cards_[i];
      REQUIRE((c.relays & c.owned & ~c.excused) == 0);
    }
    for (const auto& [topic, epoch] : expected_)
      if (epoch == brokerEpoch_) REQUIRE(replies_[topic] == 1);
  }

  void drain() {
    drainLocal();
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
    // The moment an action is picked, for what waited then.
    if (bridge_.hasRequest() && !pickNoted_) {
      pickNoted_ = true;
      pickedWhileWaiting_ = commandsWaiting();
    }
  }

  void check(const Publication& p) {
    if (p.topic.rfind("r/", 0) == 0) {
      REQUIRE(++replies_[p.topic] == 1);
      if (const auto it = queued_.find(p.topic); it != queued_.end()) {
        if (p.payload.find(R"("status":"ok")") != std::string::npos) carriedOut(it->second);
        queued_.erase(it);
      }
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
  std::optional<std::uint64_t> owner_;     // the local request whose action is in hand
  std::optional<CardRequest> lostInHand_;  // in hand when the line went, during portLost()
  std::optional<std::size_t> fedNow_;      // the outcome being fed back, during cardDone()
  std::vector<Fed> fed_;
  std::map<std::string, std::size_t> fedByDetail_;
  std::map<std::uint64_t, Asked> asked_;
  std::uint64_t nextToken_ = 1;
  bool lent_ = false;
  bool pickedBeforeLent_ = false;  // an action picked before the line was lent may still go
  bool readBackDue_ = false;       // the line came back: the cards are read first
  std::map<int, std::uint8_t> lastConfirmed_;
  int nextReply_ = 0;
  std::map<std::string, int> expected_;  // response topic -> the broker's epoch when sent
  std::map<std::string, int> replies_;
  std::vector<Publication> all_;
  // The order of turns.
  std::uint64_t arrivals_ = 0;
  std::map<std::string, std::uint64_t> queued_;  // response topic -> its place in the line
  std::uint64_t lastCarriedOut_ = 0;
  bool pickNoted_ = false;
  bool pickedWhileWaiting_ = false;
  bool inHandWhileWaiting_ = false;
  bool usedByLocal_ = false;  // the outcome fed last answered a local request
  enum class Last { other, poll, pulseEnd };
  Last lastFed_ = Last::other;  // what the action fed last was, for the order of turns
  bool readBackOwed_ = false;   // a setup or a returned line: the next broadcast is its read
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Harness harness(in);
  harness.run();
  return 0;
}
