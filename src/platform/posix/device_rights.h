// Who may open a device for reading and writing, judged from a process's credentials as the
// kernel gave them on a socket, against the device node's owner, group and mode, the way the
// kernel checks an open. Everything on this machine that hands a device's line over (the
// bridge's request socket, the turn runs take on a port, the names that say who holds or waits
// for it) believes only a process that passes this check: the names are in the abstract
// namespace, which anyone may bind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schaltix {

struct ProcessCredentials {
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
bool mayOpen(const ProcessCredentials& process, const DeviceNode& device);

// The supplementary groups of a process's "Groups:" line in /proc/PID/status.
std::vector<gid_t> groupsOfStatus(std::string_view status);

// The process at the other end of a connected Unix socket as the kernel saw it: for an
// accepted connection, the one that connected, at connect(); for a connection made, the
// listener, at listen(). Its supplementary groups come from the socket where the kernel gives
// them, else from /proc/PID/status. None when the kernel does not say.
std::optional<ProcessCredentials> peerCredentials(int fd, const std::string& procRoot = "/proc");

}  // namespace schaltix
