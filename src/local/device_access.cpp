#include "local/device_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace schaltix::local {

bool mayOpen(const Peer& peer, const DeviceNode& device) {
  if (peer.uid == 0) return true;
  mode_t needed = S_IROTH | S_IWOTH;
  if (peer.uid == device.owner) {
    needed = S_IRUSR | S_IWUSR;
  } else if (peer.gid == device.group ||
             std::find(peer.groups.begin(), peer.groups.end(), device.group) != peer.groups.end()) {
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

}  // namespace schaltix::local
