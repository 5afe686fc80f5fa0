#include <string_view>
#include <vector>

#include "ctl/ctl_run.h"
#include "platform/win32/win32_console.h"
#include "platform/win32/win32_port.h"
#include "platform/win32/win32_port_list.h"

// The arguments reach the program as typed: a tool that takes port names and relay lists has
// nothing to expand, and "/?" would otherwise become the name of a one-letter folder at the
// drive's root ("/t"). schaltix.exe keeps the run-time library's expansion.
int _dowildcard = 0;

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Ctrl+C, Ctrl+Break and the console closing end a pulse once its relays are off again.
  schaltix::Win32Console console;
  schaltix::Win32PortOpener opener;
  schaltix::Win32PortLister ports;
  return schaltix::ctl::runCtl(arguments, schaltix::DeviceNaming::windows, opener, console, nullptr,
                               &ports);
}
