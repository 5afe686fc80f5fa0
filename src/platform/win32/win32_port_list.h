// The COM ports of the system's own list of device names (QueryDosDevice), each with the device
// it names: kernel32 alone, as the friendly names of Device Manager live in the registry.
#pragma once

#include "platform/port_list.h"

namespace schaltix {

class Win32PortLister final : public PortLister {
 public:
  std::vector<ListedPort> list() override;
};

}  // namespace schaltix
