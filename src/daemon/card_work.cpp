#include "daemon/card_work.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card/action_machine.h"

namespace schaltix::daemon {

std::string portErrorText(const PortError& e) {
  std::string text;
  switch (e.status) {
    case PortStatus::ok:
      return "ok";
    case PortStatus::badName:
      text = "not a name of a serial device";
      break;
    case PortStatus::notFound:
      text = "no such device";
      break;
    case PortStatus::accessDenied:
      text = "access denied";
      if (!e.group.empty()) text += " (the device belongs to group " + e.group + ")";
      break;
    case PortStatus::busy:
      text = "held by another program";
      if (!e.holder.empty()) text += " (" + e.holder + ")";
      if (!e.note.empty()) text += ": " + e.note;
      break;
    case PortStatus::notSerial:
      text = "not a serial line";
      if (!e.reason.empty()) text += " (" + e.reason + ")";
      break;
    case PortStatus::setupFailed:
      text = "the line settings would not take";
      break;
    case PortStatus::hungUp:
      text = "the device has gone";
      break;
    case PortStatus::ioFailed:
      text = "input/output failed";
      break;
  }
  if (e.systemError != 0)
    text += ": " + (e.call.empty() ? std::string() : e.call + ": ") + std::strerror(e.systemError);
  return text;
}

const char* actionName(bridge::CardAction action) {
  switch (action) {
    case bridge::CardAction::setUpRing:
      return "setup";
    case bridge::CardAction::readRelays:
      return "read";
    case bridge::CardAction::setRelays:
      return "set";
    case bridge::CardAction::switchOn:
      return "on";
    case bridge::CardAction::switchOff:
      return "off";
    case bridge::CardAction::toggleOnce:
      return "toggle";
    case bridge::CardAction::pulseOn:
      return "pulse on";
    case bridge::CardAction::pulseOff:
      return "pulse off";
    case bridge::CardAction::readOptions:
      return "options";
    case bridge::CardAction::setOptions:
      return "set options";
  }
  return "?";
}

std::uint32_t askedTimeoutMs(std::uint32_t asked, std::uint32_t ownMs) {
  return asked == 0 ? ownMs : std::min(asked, ownMs);
}

std::optional<std::string> refusalOf(const bridge::CardRequest& request, std::uint32_t timeoutMs,
                                     std::uint32_t answerDelayMs,
                                     std::optional<std::int64_t> watchdogMs) {
  if (!watchdogMs) return std::nullopt;
  const std::uint64_t longest = card::longestActionMs(request.action, timeoutMs, answerDelayMs);
  if (longest <= static_cast<std::uint64_t>(*watchdogMs)) return std::nullopt;
  return "refused: with its answers waited for " + std::to_string(timeoutMs) +
         " ms it could hold the line for " + std::to_string((longest + 999) / 1000) +
         " s, more than half the service's watchdog time (" +
         std::to_string((*watchdogMs * 2 + 999) / 1000) + " s)";
}

std::string resultText(const card::ActionResult& result) {
  std::string text;
  switch (result.outcome) {
    case card::Outcome::confirmed:
      text = "confirmed";
      break;
    case card::Outcome::notConfirmed:
      text = "not confirmed";
      break;
    case card::Outcome::unexplained:
      text = "unexplained";
      break;
    case card::Outcome::lineFailed:
      text = "line failed";
      break;
  }
  if (!result.detail.empty()) text += " (" + result.detail + ")";
  for (const auto& reply : result.cards) {
    char part[32];
    std::snprintf(part, sizeof part, " %u:0x%02X", reply.address, reply.data);
    text += part;
  }
  return text;
}

}  // namespace schaltix::daemon
