// The daemon's card work: a bridge's card action run on the port through the card library,
// and the words for what came of it.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/messages.h"
#include "card/card_actions.h"
#include "platform/port.h"

namespace schaltix::daemon {

card::ActionResult runAction(Port& port, const bridge::CardRequest& request,
                             std::uint32_t timeoutMs);
const char* actionName(bridge::CardAction action);
std::string resultText(const card::ActionResult& result);
std::string portErrorText(const PortError& error);

}  // namespace schaltix::daemon
