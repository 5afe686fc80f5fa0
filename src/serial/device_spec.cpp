// Placeholder until the parser lands.
#include "serial/device_spec.h"

namespace schaltix {

ParsedDeviceSpec parseDeviceSpec(std::string_view) { return {1, {}}; }

}  // namespace schaltix
