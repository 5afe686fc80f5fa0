// The serial devices of this Linux machine for `schaltixctl ports`, each marked when an MQTT
// bridge holds it (and schaltixctl's requests for it go through the bridge).
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>

#include "platform/port_list.h"
#include "platform/posix/system_facts.h"

namespace schaltix::ctl {

class PosixPortLister final : public PortLister {
 public:
  explicit PosixPortLister(SystemRoots roots = {}) : roots_(std::move(roots)) {}
  std::vector<ListedPort> list() override;

 private:
  SystemRoots roots_;
};

// Whether the kernel's list of local sockets (/proc/net/unix, whose lines end in the socket's
// name, "@" for the abstract namespace) holds the one a bridge listens on for the device.
bool bridgeListensFor(std::string_view unixSockets, dev_t device);

}  // namespace schaltix::ctl
