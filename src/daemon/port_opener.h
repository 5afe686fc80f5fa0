// The system's port opener, for the daemon's main.
#pragma once

#include "platform/port.h"

namespace schaltix::daemon {

PortOpener& posixPortOpener();

}  // namespace schaltix::daemon
