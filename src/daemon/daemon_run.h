// schaltix-mqtt's one thread: a poll on the broker's socket (or its name lookup), the port and
// the signals, with the daemon's next deadline as its timeout, and a turn of the daemon after
// each.
#pragma once

#include <string>

#include "daemon/daemon_options.h"
#include "platform/port.h"

namespace schaltix::daemon {

struct Environment {
  PortOpener& opener;
  int signalDescriptor;  // a signalfd: readable when a signal that ends the process came
  std::string password;  // from the password file; never logged
  std::string version;
};

// 0 after a clean stop; 1 when it cannot start at all.
int runDaemon(const Options& options, Environment& environment);

}  // namespace schaltix::daemon
