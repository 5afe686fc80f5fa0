#include "card/card_actions.h"

#include "card/action_machine.h"

namespace schaltix::card {

namespace {

ActionResult run(Port& port, ActionKind action, std::uint8_t card, std::uint8_t relays,
                 std::uint32_t inactivityMs) {
  return runAction(port, ActionRequest{action, card, relays, inactivityMs}, inactivityMs);
}

}  // namespace

ActionResult setUpRing(Port& port, std::uint32_t inactivityMs) {
  return run(port, ActionKind::setUpRing, 0, 0, inactivityMs);
}

ActionResult readRelays(Port& port, std::uint8_t card, std::uint32_t inactivityMs) {
  return run(port, ActionKind::readRelays, card, 0, inactivityMs);
}

ActionResult setRelays(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs) {
  return run(port, ActionKind::setRelays, card, relays, inactivityMs);
}

ActionResult switchOn(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs) {
  return run(port, ActionKind::switchOn, card, relays, inactivityMs);
}

ActionResult switchOff(Port& port, std::uint8_t card, std::uint8_t relays,
                       std::uint32_t inactivityMs) {
  return run(port, ActionKind::switchOff, card, relays, inactivityMs);
}

ActionResult toggleOnce(Port& port, std::uint8_t card, std::uint8_t relays,
                        std::uint32_t inactivityMs) {
  return run(port, ActionKind::toggleOnce, card, relays, inactivityMs);
}

ActionResult readOptions(Port& port, std::uint8_t card, std::uint32_t inactivityMs) {
  return run(port, ActionKind::readOptions, card, 0, inactivityMs);
}

ActionResult setOptions(Port& port, std::uint8_t card, std::uint8_t options,
                        std::uint32_t inactivityMs) {
  return run(port, ActionKind::setOptions, card, options, inactivityMs);
}

ActionResult pulseOn(Port& port, std::uint8_t card, std::uint8_t relays,
                     std::uint32_t inactivityMs) {
  return run(port, ActionKind::pulseOn, card, relays, inactivityMs);
}

ActionResult pulseOff(Port& port, std::uint8_t card, std::uint8_t relays,
                      std::uint32_t inactivityMs) {
  return run(port, ActionKind::pulseOff, card, relays, inactivityMs);
}

}  // namespace schaltix::card
