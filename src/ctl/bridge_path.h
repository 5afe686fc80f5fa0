// schaltixctl through the MQTT bridge that holds its port (Linux): the request goes over the
// bridge's local socket, named after the device, and the card's answers come back as the card
// library gave them to the bridge. A port that no bridge answers for is left to the line.
#pragma once

#include "ctl/card_path.h"

namespace schaltix::ctl {

class BridgeHolders final : public PortHolders {
 public:
  OpenedPath find(const Request& request, DeviceNaming naming, ConsoleSystem& system) override;
};

}  // namespace schaltix::ctl
