// Placeholder until the driver lands: every open fails as if the device were missing.
#include "serial/serial_link.h"

namespace schaltix {

SerialLink::~SerialLink() { close(); }

int SerialLink::open(Platform&, std::string_view) { return kStatusOpenFailed; }

int SerialLink::write(std::string_view) { return kStatusWriteFailed; }

WaitingCount SerialLink::waitingCount() { return {kStatusFailed, 0}; }

int SerialLink::close() {
  platform_ = nullptr;
  return kStatusOk;
}

void registerLinkExitAction(Platform&) {}

}  // namespace schaltix
