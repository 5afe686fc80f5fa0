// The bridge with relay rules, driven through any order of events: the broker's commands and
// pulses, schaltixctl's requests (any card, every card at once), time, answers lost or not,
// the line lost and back, the line lent to a run that writes anything, and power cuts. Card 1
// carries interlocks of relays 1-2 and 3-4 with a pause of 0.5 s, a limit of 2 s on relay 5
// and after_power_cut = "restore" (what it switches back goes through the same promises);
// card 2 carries none. Whatever the order, it must hold:
// - no frame of the bridge's switches a relay on beside another of its group, or sets a byte
//   with two of a group (a group a lent run broke may stay so until the bridge switches it
//   off, but the bridge adds nothing to it);
// - a relay of a group goes on only once every other of its group was off for the pause;
// - no relay with a limit stays on past its limit and one exchange, when it went on after the
//   last fault (an answer lost, the line lost or lent, a power cut).
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "stateful_fuzz.h"

namespace {

using namespace schaltix;
using namespace schaltix::bridge;

using fuzz::FuzzClock;

constexpr std::uint8_t kGroups[] = {0x03, 0x0C};
constexpr std::int64_t kPauseMs = 500;
constexpr std::int64_t kLimitMs = 2000;
constexpr std::int64_t kMaxExchangeMs = 300;

int count(std::uint8_t bits) {
  int n = 0;
  for (; bits != 0; bits = static_cast<std::uint8_t>(bits & (bits - 1))) ++n;
  return n;
}

struct Card {
  std::uint8_t relays = 0;
  bool addressed = false;
  std::array<std::optional<std::int64_t>, 8> offAt;  // card 1: when each relay last went off
  std::optional<std::int64_t> pumpOn;                // card 1: relay 5 on since
};

class Harness {
 public:
  explicit Harness(FuzzedDataProvider& in) : in_(in), bridge_(config(), clock_) {}

  void run() {
    bridge_.brokerConnected("5");
    bridge_.portOpened();
    portOpen_ = true;
    for (int steps = 0; in_.remaining_bytes() > 0 && steps < 300; ++steps) step();
  }

 private:
  static BridgeConfig config() {
    BridgeConfig c;
    c.baseTopic = "s";
    c.id = "f";
    c.port = "/dev/ttyUSB0";
    c.pollMs = 1000;
    CardRules& r = c.rules[1];
    r.interlock = {{1, 2}, {3, 4}};
    r.interlockPauseMs = kPauseMs;
    r.maxOnMs = {{5, kLimitMs}};
    r.afterPowerCut = AfterPowerCut::restore;
    return c;
  }

  void step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
        command();
        break;
      case 2:
        local();
        break;
      case 3:
      case 4:
        tick(in_.ConsumeIntegralInRange<std::int64_t>(0, 3000));
        break;
      case 5:
        if (portOpen_) {
          portOpen_ = false;
          fault();
          bridge_.portLost("unplugged");
        } else {
          portOpen_ = true;
          bridge_.portOpened();
        }
        break;
      case 6: {
        // A power cut: addresses and relays forgotten.
        for (Card& c : cards_) {
          changed(c, 0);
          c.addressed = false;
        }
        fault();
        break;
      }
      case 7: {
        // A run lent the line writes whatever it likes.
        bridge_.lendLine();
        for (Card& c : cards_) c.addressed = true;
        changed(cards_[0], in_.ConsumeIntegral<std::uint8_t>());
        fault();
        bridge_.lineReturned();
        break;
      }
      default:
        break;
    }
    settle();
  }

  void command() {
    const int card = in_.ConsumeIntegralInRange<int>(1, 2);
    const int relay = in_.ConsumeIntegralInRange<int>(1, 6);
    std::string topic = "s/f/card" + std::to_string(card);
    std::string payload;
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        topic += "/relay" + std::to_string(relay) + "/set";
        payload = in_.PickValueInArray({"ON", "OFF", "TOGGLE"});
        break;
      case 1:
        topic += "/relay" + std::to_string(relay) + "/set";
        payload = std::string(R"({"state": ")") + in_.PickValueInArray({"ON", "OFF", "TOGGLE"}) +
                  R"(", "for": )" + std::to_string(in_.ConsumeIntegralInRange<int>(1, 4000)) +
                  "e-3}";
        break;
      case 2:
        topic += "/set";
        payload = R"({"relays": )" + std::to_string(in_.ConsumeIntegral<std::uint8_t>()) + "}";
        break;
      default:
        topic += "/set";
        payload = std::string(R"({")") + in_.PickValueInArray({"on", "off", "toggle"}) + R"(": [)" +
                  std::to_string(relay) + ", " +
                  std::to_string(in_.ConsumeIntegralInRange<int>(1, 6)) + "]}";
        break;
    }
    bridge_.receive(Message{topic, payload, false, "r/1", ""});
  }

  void local() {
    LocalRequest r;
    r.token = ++tokens_;
    r.card = static_cast<std::uint8_t>(in_.ConsumeIntegralInRange<int>(0, 2));
    r.action =
        in_.PickValueInArray({CardAction::switchOn, CardAction::switchOff, CardAction::toggleOnce,
                              CardAction::setRelays, CardAction::pulseOn, CardAction::readRelays});
    r.relays = in_.ConsumeIntegral<std::uint8_t>();
    r.pulseMs = static_cast<std::uint32_t>(in_.ConsumeIntegralInRange<int>(1, 4000));
    bridge_.receiveLocal(r);
  }

  void tick(std::int64_t ms) {
    const std::int64_t until = clock_.ms + ms;
    for (int round = 0; round < 1000; ++round) {
      const std::optional<std::int64_t> next = bridge_.nextDeadline();
      if (!next || *next > until) break;
      clock_.ms = std::max(clock_.ms, *next);
      bridge_.tick();
      settle();
    }
    // The exchanges may have run past it: time never goes back.
    clock_.ms = std::max(clock_.ms, until);
    bridge_.tick();
    settle();
  }

  void settle() {
    for (int round = 0; round < 200; ++round) {
      bridge_.takePublications();
      bridge_.takeLocalAnswers();
      const std::optional<CardRequest> r = bridge_.nextRequest();
      if (!r) break;
      clock_.ms += in_.ConsumeIntegralInRange<int>(1, static_cast<int>(kMaxExchangeMs));
      bridge_.cardDone(run(*r));
      checkLimit();
    }
  }

  void changed(Card& c, std::uint8_t relays) {
    const std::int64_t t = clock_.ms;
    for (int i = 0; i < 8; ++i)
      if ((c.relays & (1u << i)) && !(relays & (1u << i))) c.offAt[i] = t;
    if (!(c.relays & 0x10) && (relays & 0x10)) c.pumpOn = t;
    if (!(relays & 0x10)) c.pumpOn.reset();
    c.relays = relays;
  }

  // A frame of the bridge's on card 1 against the group rule.
  void checkFrame(const CardRequest& r, std::uint8_t before, std::uint8_t after) {
    const Card& c = cards_[0];
    for (const std::uint8_t group : kGroups) {
      if (r.action == CardAction::setRelays) REQUIRE(count(r.relays & group) < 2);
      const auto added = static_cast<std::uint8_t>(after & ~before & group);
      if (added == 0) continue;
      REQUIRE(count(after & group) == 1);
      for (int i = 0; i < 8; ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if ((group & bit) && !(added & bit) && c.offAt[i])
          REQUIRE(clock_.ms - *c.offAt[i] >= kPauseMs);
      }
    }
  }

  // Something the bridge cannot help: a limit of a relay on since before may run late.
  void fault() { faultAt_ = clock_.ms; }

  void checkLimit() {
    const Card& c = cards_[0];
    if (!c.pumpOn || (faultAt_ && *c.pumpOn <= *faultAt_)) return;
    REQUIRE(clock_.ms <= *c.pumpOn + kLimitMs + 2 * kMaxExchangeMs);
  }

  card::ActionResult run(const CardRequest& r) {
    card::ActionResult result;
    if (!portOpen_) {
      result.outcome = card::Outcome::lineFailed;
      result.detail = "the port is closed";
      return result;
    }
    // Most answers come; some are lost, the frame taken or not.
    const int kind = in_.ConsumeIntegralInRange<int>(0, 15);
    const bool answered = kind >= 2;
    if (!answered) fault();
    if (r.action == CardAction::setUpRing) {
      if (!answered) return result;
      for (std::size_t i = 0; i < cards_.size(); ++i) {
        cards_[i].addressed = true;
        result.cards.push_back({static_cast<std::uint8_t>(i + 1), 11});
      }
      result.outcome = card::Outcome::confirmed;
      return result;
    }
    const bool takes = answered || kind == 1;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      Card& c = cards_[i];
      if ((r.card != 0 && r.card != i + 1) || !c.addressed) continue;
      const std::uint8_t after = fuzz::relaysAfter(r, c.relays);
      if (takes) {
        if (i == 0) checkFrame(r, c.relays, after);
        changed(c, after);
        // An unconfirmed pulse is switched off again by the card library.
        if (!answered && r.action == CardAction::pulseOn)
          changed(c, static_cast<std::uint8_t>(c.relays & ~r.relays));
      }
      result.cards.push_back({static_cast<std::uint8_t>(i + 1), c.relays});
    }
    const bool reached = !result.cards.empty() && (r.card != 0 || result.cards.size() == 2);
    if (answered && reached) {
      result.outcome = card::Outcome::confirmed;
    } else {
      result.outcome = card::Outcome::notConfirmed;
      result.detail = "no answer";
      result.cards.clear();
    }
    return result;
  }

  FuzzedDataProvider& in_;
  FuzzClock clock_;
  Bridge bridge_;
  std::array<Card, 2> cards_;
  bool portOpen_ = false;
  std::optional<std::int64_t> faultAt_;  // the last fault
  std::uint64_t tokens_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Harness(in).run();
  return 0;
}
