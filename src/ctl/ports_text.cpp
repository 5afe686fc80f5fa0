#include "ctl/ports_text.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/console_text.h"

namespace schaltix::ctl {

namespace {

struct DriverName {
  std::string_view prefix;  // of the device name, before the driver's own number
  std::string_view driver;
};

// The device names the common drivers of serial ports give their ports, followed by a number.
constexpr DriverName kDrivers[] = {
    {"\\Device\\VCP", "FTDI driver"},
    {"\\Device\\Silabser", "Silicon Labs CP210x driver"},
    {"\\Device\\ProlificSerial", "Prolific driver"},
    {"\\Device\\USBSER", "USB serial driver usbser.sys"},
    {"\\Device\\Serial", "serial port driver serial.sys"},
};

}  // namespace

std::string_view driverOfDevice(std::string_view device) {
  for (const DriverName& known : kDrivers) {
    if (device.substr(0, known.prefix.size()) != known.prefix) continue;
    const std::string_view number = device.substr(known.prefix.size());
    if (!number.empty() && std::all_of(number.begin(), number.end(), isDigit)) return known.driver;
  }
  return {};
}

std::string portsText(const std::vector<ListedPort>& ports, DeviceNaming naming) {
  std::string text;
  for (const ListedPort& port : ports) {
    // The names come from the system, but a device's name can hold any byte.
    text += shownAsTyped(port.name);
    if (!port.target.empty()) text += " -> " + shownAsTyped(port.target);
    std::string about = port.about;
    if (about.empty() && naming == DeviceNaming::windows)
      about = std::string(driverOfDevice(port.target));
    if (!about.empty()) text += "  (" + about + ")";
    text += '\n';
  }
  return text;
}

std::string noPortsText(DeviceNaming naming) {
  return naming == DeviceNaming::windows
             ? "no COM port found: the system lists none (a USB adapter gets one once its "
               "driver is installed)"
             : "no serial port found: nothing in /dev/serial/by-id/, and no serial device in "
               "/dev";
}

}  // namespace schaltix::ctl
