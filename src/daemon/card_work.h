// The words for the daemon's card work: the actions' names, what came of them, the port's
// failures.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/messages.h"
#include "card/card_actions.h"
#include "platform/port.h"

namespace schaltix::daemon {

const char* actionName(bridge::CardAction action);
std::string resultText(const card::ActionResult& result);
std::string portErrorText(const PortError& error);

}  // namespace schaltix::daemon
