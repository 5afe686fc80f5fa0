/*
 * Turns a user's port name into a device path and opens that path with the card's line settings; a
 * name that cannot be read or mapped ends as badName before the opener is called.
 */
#include "card/card_port.h"

#include <cstdint>
#include <string>
#include <utility>

#include "serial/device_path.h"
#include "serial/port_name.h"

namespace schaltix::card {

namespace {

PortPath badName() {
  PortPath path;
  path.error.status = PortStatus::badName;
  return path;
}

}  // namespace

PortPath portPath(std::string_view name, DeviceNaming naming) {
  const auto port = readPortName(name);
  if (!port) return badName();
  PortSettings settings;
  settings.port = port->port;
  settings.deviceName = port->deviceName;
  const DevicePath device = devicePath(settings, naming);
  // A name can be read and still have no path under `naming`; callers get the same badName for
  // both.
  if (device.status != 0) return badName();
  PortPath path;
  path.path = std::string(device.path.view());
  return path;
}

OpenedPort openCardPort(PortOpener& opener, std::string_view name, DeviceNaming naming,
                        std::uint32_t waitMs) {
  PortPath path = portPath(name, naming);
  if (failed(path.error)) return {nullptr, std::move(path.error)};
  return opener.open(path.path, kCardLine, waitMs);
}

}  // namespace schaltix::card
