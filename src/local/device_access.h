// Who may switch a card through the bridge: exactly who could open its device. The bridge
// checks the asking process's credentials, as the kernel gave them when it connected, against
// the device node's owner, group and mode, the way the kernel checks an open for reading and
// writing. The socket itself is in the abstract namespace and has no permissions of its own,
// so this check is the only door. Pure.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace schaltix::local {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

struct DeviceNode {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Root may (it opens any device); the owner by the owner's bits alone, even where the group's
// would give more; a member of the group, by its primary or a supplementary group, by the
// group's; everyone else by the others'. Each needs both read and write. Access lists and
// capabilities other than root's are not looked at: the devices a card sits on have neither.
bool mayOpen(const Peer& peer, const DeviceNode& device);

// The supplementary groups of a process's "Groups:" line in /proc/PID/status.
std::vector<gid_t> groupsOfStatus(std::string_view status);

}  // namespace schaltix::local
