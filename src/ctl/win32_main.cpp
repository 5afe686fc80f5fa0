#include <string_view>
#include <vector>

#include "ctl/ctl_run.h"
#include "ctl/link_port.h"
#include "platform/win32/win32_console.h"
#include "platform/win32_platform.h"

int main() {
  schaltix::Win32Platform platform;
  // As the run-time library splits them, with wildcards expanded.
  const schaltix::Arguments given = platform.mainArguments();
  std::vector<std::string_view> arguments;
  for (int n = 1; n < given.count; ++n)
    arguments.emplace_back(given.vector[n] != nullptr ? given.vector[n] : "");
  // Ctrl+C, Ctrl+Break and the console closing end a pulse once its relays are off again.
  schaltix::Win32Console console;
  schaltix::ctl::LinkPortOpener opener(platform);
  return schaltix::ctl::runCtl(arguments, schaltix::DeviceNaming::windows, opener, console);
}
