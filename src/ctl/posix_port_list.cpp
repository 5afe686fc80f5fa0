#include "ctl/posix_port_list.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "local/local_socket.h"

namespace schaltix::ctl {

bool bridgeListensFor(std::string_view unixSockets, dev_t device) {
  const std::string name = " @" + local::socketName(device);
  for (std::size_t at = unixSockets.find(name); at != std::string_view::npos;
       at = unixSockets.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    // The whole name: "@schaltix-bridge-188:1" is not the socket of 188:10.
    if (end == unixSockets.size() || unixSockets[end] == '\n') return true;
  }
  return false;
}

// One read of the kernel's list of sockets marks them all; nothing is asked of a bridge.
std::vector<ListedPort> PosixPortLister::list() {
  const std::optional<std::string> sockets = readSmallFile(roots_.proc + "/net/unix");
  std::vector<ListedPort> ports;
  for (SerialDeviceEntry& entry : serialDevicesListed(roots_)) {
    ListedPort port{std::move(entry.path), std::move(entry.target), {}};
    struct stat device {};
    if (entry.kernelConsole) {
      port.about = "the kernel's console, never opened";
    } else if (sockets && stat(port.name.c_str(), &device) == 0 && S_ISCHR(device.st_mode) &&
               bridgeListensFor(*sockets, device.st_rdev)) {
      port.about = "held by an MQTT bridge, which takes schaltixctl's requests for it";
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace schaltix::ctl
