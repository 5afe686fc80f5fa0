#include <string_view>
#include <vector>

#include "ctl/bridge_path.h"
#include "ctl/ctl_run.h"
#include "ctl/posix_port_list.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_port.h"

int main(int argc, char** argv) {
  // The signals a pulse holds, so that every one that would end the run ends the pulse first;
  // chosen now, before anything else is set up, so that those the caller ignores stay ignored.
  const sigset_t stops = schaltix::endingSignalsNotIgnored();
  schaltix::PosixConsole console(stops);
  schaltix::PosixPortOpener opener;
  schaltix::ctl::BridgeHolders bridges;
  schaltix::ctl::PosixPortLister ports;
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return schaltix::ctl::runCtl(arguments, schaltix::DeviceNaming::posix, opener, console, &bridges,
                               &ports);
}
