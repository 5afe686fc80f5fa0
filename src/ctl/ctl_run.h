// A whole run of schaltixctl, from the arguments to the exit status.
#pragma once

#include <string_view>
#include <vector>

#include "ctl/card_path.h"
#include "platform/console_system.h"
#include "platform/port.h"
#include "platform/port_list.h"

namespace schaltix::ctl {

// `arguments` are those after the program's name. Returns the exit status. `holders`, where
// the system has them, are asked before the line is opened; `ports` lists the ports for
// `schaltixctl ports`.
int runCtl(const std::vector<std::string_view>& arguments, DeviceNaming naming, PortOpener& opener,
           ConsoleSystem& system, PortHolders* holders = nullptr, PortLister* ports = nullptr);

}  // namespace schaltix::ctl
