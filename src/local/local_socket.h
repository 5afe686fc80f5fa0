// The socket a bridge listens on for the programs that want its port. Its name is in the
// abstract namespace and made from the device's number, as the port's turn is: every path to
// the device meets it, the kernel drops it with its holder however that ends, and it needs no
// directory that a service with a dynamic user could not write.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "local/device_access.h"

namespace schaltix::local {

// "schaltix-bridge-188:0".
std::string socketName(dev_t device);

// A listening socket, not blocking; -1 with errno when it cannot be had (EADDRINUSE: another
// bridge holds the name).
int listenFor(dev_t device);
// Connected to the bridge for that device; -1 with errno (ECONNREFUSED: none).
int connectTo(dev_t device);

// The connected process as the kernel saw it at connect(): its ids, and its supplementary
// groups (from the socket where the kernel gives them, else from /proc/PID/status). None when
// the kernel does not say.
std::optional<Peer> peerOf(int fd, const std::string& procRoot = "/proc");

// All of `bytes`; a peer that has gone is false, never a SIGPIPE.
bool sendAll(int fd, std::string_view bytes);

}  // namespace schaltix::local
