// The words for the daemon's card work: the actions' names, what came of them, the port's
// failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/messages.h"
#include "card/card_actions.h"
#include "platform/port.h"

namespace schaltix::daemon {

const char* actionName(bridge::CardAction action);
std::string resultText(const card::ActionResult& result);
std::string portErrorText(const PortError& error);

// The wait for each answer of an action a run asked for through us (0: it said none): never
// longer than the bridge's own, which is what its ring needs; a shorter one is the run's.
std::uint32_t askedTimeoutMs(std::uint32_t asked, std::uint32_t ownMs);

// Why a run's request is not taken, in words, or nothing: one that could hold the line
// longer than the watchdog's interval (half its limit) is refused, so that no asker's action
// keeps the line beyond what the service manager allows a stuck bridge.
std::optional<std::string> refusalOf(const bridge::CardRequest& request, std::uint32_t timeoutMs,
                                     std::uint32_t answerDelayMs,
                                     std::optional<std::int64_t> watchdogMs);

}  // namespace schaltix::daemon
