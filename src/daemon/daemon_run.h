// schaltix-mqtt's one thread: it owns the serial port and the bridge, and waits on the
// broker connection's wake-up descriptor, the port, the signals and the bridge's next
// deadline. Card actions run here, one at a time, each to its end.
#pragma once

#include <string>

#include "daemon/daemon_options.h"
#include "platform/port.h"

namespace schaltix::daemon {

struct Environment {
  PortOpener& opener;
  int signalDescriptor;  // readable when SIGTERM or SIGINT came
  std::string password;  // from the password file; never logged
  std::string version;
};

// 0 after a clean stop; 1 when it cannot start at all.
int runDaemon(const Options& options, Environment& environment);

}  // namespace schaltix::daemon
