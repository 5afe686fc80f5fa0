// How a message reaches the service manager: libsystemd's sd_notify where the bridge links it
// (service_notify_systemd.cpp), or the same datagram sent by the bridge itself in the static
// build (service_notify_datagrams.cpp). Each program links one of the two.
#pragma once

#include <string_view>

namespace schaltix::daemon {

// One datagram of NAME=VALUE lines to $NOTIFY_SOCKET; nothing without it. An error is nothing
// the bridge could do better at, so it goes unsaid.
void sendNotification(std::string_view assignments);

}  // namespace schaltix::daemon
