// after_power_cut = "restore" in the bridge: the watch (power_cut.h) learns from every confirmed
// state and setup; a restore due goes out as a turn of its own, after what the rules switch of
// their own accord, and is tried once. It says so on bridge/event and stderr.
#include "bridge/bridge.h"

namespace schaltix::bridge {

namespace {

const char* const kRestored = "power_cut_restored";

std::uint8_t pulsing(const Pulses& pulses, std::uint8_t card) {
  std::uint8_t relays = 0;
  for (const Pulse& p : pulses.all())
    if (p.card == card) relays |= p.relay;
  return relays;
}

}  // namespace

void Bridge::watchPowerCut(std::uint8_t card, std::uint8_t relays) {
  powerCuts_.confirmed(card, relays, pulsing(pulses_, card), rules_.onSince(card), now());
}

// Every card on the ring after a setup of the running bridge may have lost its power.
void Bridge::armPowerCuts(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    powerCuts_.setUp(card, pulsing(pulses_, card));
  }
}

bool Bridge::startRestore() {
  while (const std::optional<PowerCutRestore> due = powerCuts_.takeDue()) {
    if (!limitWritable(due->card)) continue;
    start(Purpose::rule, TurnKind::pulseEnd, {CardAction::switchOn, due->card, due->relays});
    turn_.ruleKind = kRestored;
    turn_.ruleDetail = relayList(due->relays) + " switched back on after a power cut";
    turn_.restore = true;
    turn_.restoreSince = due->onSince;
    return true;
  }
  return false;
}

void Bridge::restoreDone(const Turn& turn, const card::ActionResult& result) {
  learn(turn.request, result);
  const std::uint8_t card = turn.request.card;
  if (!card::confirmed(result)) {
    ++errors_;
    const std::string detail = relayList(turn.request.relays) +
                               " not switched back on after a power cut: " +
                               (result.detail.empty() ? std::string("no answer") : result.detail);
    announce("power_cut_restore_failed", card, detail);
    return;
  }
  // A limited relay goes off when it would have without the cut.
  rules_.resumeLimits(card, turn.request.relays, turn.restoreSince);
  if (const std::optional<std::uint8_t> relays = cards_.relays(card)) watchPowerCut(card, *relays);
  announce(kRestored, card, turn.ruleDetail);
}

}  // namespace schaltix::bridge
