#include "platform/posix/device_rights.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/posix/system_facts.h"

namespace schaltix {

bool mayOpen(const ProcessCredentials& process, const DeviceNode& device) {
  if (process.uid == 0) return true;
  mode_t needed = S_IROTH | S_IWOTH;
  if (process.uid == device.owner) {
    needed = S_IRUSR | S_IWUSR;
  } else if (process.gid == device.group || std::find(process.groups.begin(), process.groups.end(),
                                                      device.group) != process.groups.end()) {
    needed = S_IRGRP | S_IWGRP;
  }
  return (device.mode & needed) == needed;
}

std::vector<gid_t> groupsOfStatus(std::string_view status) {
  std::vector<gid_t> groups;
  constexpr std::string_view kKey = "\nGroups:";
  std::size_t at = status.rfind(kKey.substr(1), 0) == 0 ? 0 : status.find(kKey);
  if (at == std::string_view::npos) return groups;
  at = status.find(':', at) + 1;
  std::string_view line = status.substr(at);
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    gid_t gid = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), gid);
    if (error != std::errc{}) break;
    groups.push_back(gid);
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  return groups;
}

std::optional<ProcessCredentials> peerCredentials(int fd, const std::string& procRoot) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  ProcessCredentials peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
#ifdef SO_PEERGROUPS
  // The groups as they were at connect() or listen(), with no window in which the pid could be
  // reused.
  std::vector<gid_t> groups(64);
  for (int round = 0; round < 2; ++round) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
#endif
  // An older kernel: the process at the other end is still connected, so its pid is its own.
  peer.groups = groupsOfStatus(
      readSmallFile(procRoot + "/" + std::to_string(peer.pid) + "/status").value_or(""));
  return peer;
}

}  // namespace schaltix
