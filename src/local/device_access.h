// Who may switch a card through the bridge: exactly who could open its device. The bridge
// checks the asking process's credentials, as the kernel gave them when it connected, against
// the device node's owner, group and mode, the way the kernel checks an open for reading and
// writing. The socket itself is in the abstract namespace and has no permissions of its own,
// so this check is the only door. It is the platform's check (device_rights), which the
// port's turn makes too.
#pragma once

#include "platform/posix/device_rights.h"

namespace schaltix::local {

using Peer = ProcessCredentials;
using schaltix::DeviceNode;
using schaltix::groupsOfStatus;
using schaltix::mayOpen;

}  // namespace schaltix::local
