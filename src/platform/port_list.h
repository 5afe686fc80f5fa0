// The serial ports this machine has, as its system lists them, for a user who looks for the
// card's: nothing is opened to find them.
#pragma once

#include <string>
#include <vector>

namespace schaltix {

struct ListedPort {
  std::string name;    // as the user types it: "COM3", "/dev/serial/by-id/usb-...", "/dev/ttyS0"
  std::string target;  // what the system says it stands for: "\Device\VCP0", "/dev/ttyUSB0"
  std::string about;   // in words, where known: "held by an MQTT bridge"
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  // In the order to show them; empty when the system lists none.
  virtual std::vector<ListedPort> list() = 0;
};

}  // namespace schaltix
