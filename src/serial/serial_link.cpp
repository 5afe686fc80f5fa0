#include "serial/serial_link.h"

#include <limits>
#include <utility>

#include "serial/device_path.h"
#include "serial/line_wait.h"
#include "serial/millisecond_clock.h"

namespace schaltix {

using namespace win;

namespace {

constexpr std::uint32_t kFallbackQueueSize = 16384;

std::uint32_t queueSize(std::uint32_t wanted, std::uint32_t current, std::uint32_t maximum) {
  if (wanted != 0) return wanted;
  if (current != 0) return current;
  if (maximum != 0) return maximum;
  return kFallbackQueueSize;
}

Byte parityCode(Parity parity) {
  switch (parity) {
    case Parity::none:
      return NOPARITY;
    case Parity::even:
      return EVENPARITY;
    case Parity::odd:
      return ODDPARITY;
    case Parity::space:
      return SPACEPARITY;
    case Parity::mark:
      return MARKPARITY;
  }
  return NOPARITY;
}

Byte stopBitsCode(StopBits stopBits) {
  switch (stopBits) {
    case StopBits::one:
      return ONESTOPBIT;
    case StopBits::oneAndHalf:
      return ONE5STOPBITS;
    case StopBits::two:
      return TWOSTOPBITS;
  }
  return ONESTOPBIT;
}

// Only these fields are the program's to choose; the rest (XON/XOFF limits and characters,
// the error character) stay as the port reported them.
void applyLineSettings(Dcb& dcb, const PortSettings& settings) {
  dcb.BaudRate = settings.speed;
  dcb.fBinary = !settings.textMode;
  dcb.fParity = settings.checkParity;
  dcb.fOutxCtsFlow = settings.ctsMs != 0;
  dcb.fOutxDsrFlow = false;
  dcb.fDtrControl = settings.keepDtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = settings.dsrMs != 0;
  dcb.fOutX = false;
  dcb.fInX = false;
  dcb.fNull = false;
  dcb.fRtsControl = settings.suppressRts ? RTS_CONTROL_DISABLE : RTS_CONTROL_HANDSHAKE;
  dcb.fAbortOnError = false;
  dcb.ByteSize = static_cast<Byte>(settings.dataBits);
  dcb.Parity = parityCode(settings.parity);
  dcb.StopBits = stopBitsCode(settings.stopBits);
}

// Queue sizes, timeouts and line settings, in that order; the first step that fails ends
// the configuration with its status.
int configurePort(Platform& platform, Handle port, const PortSettings& settings) {
  CommProp properties{};
  if (!platform.getCommProperties(port, properties)) return kStatusQueryFailed;
  const std::uint32_t rxQueue =
      queueSize(settings.rxQueue, properties.dwCurrentRxQueue, properties.dwMaxRxQueue);
  const std::uint32_t txQueue =
      queueSize(settings.txQueue, properties.dwCurrentTxQueue, properties.dwMaxTxQueue);
  if (!platform.setupComm(port, rxQueue, txQueue)) return kStatusFailed;

  CommTimeouts timeouts{};
  if (!platform.getCommTimeouts(port, timeouts)) return kStatusQueryFailed;
  if (settings.ctsMs != 0) {
    // A pause of ctsMs between received bytes ends a read; writes keep their timeouts.
    timeouts.ReadIntervalTimeout = settings.ctsMs;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
  }
  if (!platform.setCommTimeouts(port, timeouts)) return kStatusFailed;

  Dcb dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!platform.getCommState(port, dcb)) return kStatusQueryFailed;
  applyLineSettings(dcb, settings);
  if (!platform.setCommState(port, dcb)) return kStatusFailed;
  // DTR goes on even when DTR control is disabled, so the other side sees a ready terminal.
  // Ports without modem lines refuse, which does not matter.
  platform.escapeCommFunction(port, SETDTR);
  return kStatusOk;
}

// Carrier detect first; without carrier the DSR wait is not made.
bool linesReady(Platform& platform, MillisecondClock& clock, Handle port,
                const PortSettings& settings) {
  if (settings.cdMs != 0 && !waitForLine(platform, clock, port, MS_RLSD_ON, settings.cdMs))
    return false;
  return settings.dsrMs == 0 || waitForLine(platform, clock, port, MS_DSR_ON, settings.dsrMs);
}

}  // namespace

void OpenLinks::closeAll() {
  while (first_ != nullptr) first_->close();  // close takes the link off the list
}

SerialLink::~SerialLink() { close(); }

int SerialLink::open(Platform& platform, std::string_view spec) {
  close();
  const ParsedDeviceSpec parsed = parseDeviceSpec(spec);
  if (parsed.status != kStatusOk) return kStatusFailed;
  return open(platform, parsed.settings);
}

int SerialLink::open(Platform& platform, const PortSettings& settings) {
  close();
  if (settings.irq != 0) return kStatusFailed;
  const DevicePath path = devicePath(settings, platform.deviceNaming());
  if (path.status != kStatusOk) return kStatusFailed;

  // No flags: synchronous I/O, so a write returns once the driver has taken the bytes.
  const Handle handle = platform.createFile(path.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (handle == invalidHandle()) return kStatusOpenFailed;
  PortHandle port(platform, handle);
  // The line waits are made even after a failed step, and their failure is the one reported.
  int status = configurePort(platform, port.get(), settings);
  if (!linesReady(platform, *clock_, port.get(), settings)) status = kStatusFailed;
  if (status != kStatusOk) return status;  // the handle closes on the way out

  port_ = std::move(port);
  settings_ = settings;
  if (openLinks_ != nullptr) {
    nextOpen_ = openLinks_->first_;
    openLinks_->first_ = this;
  }
  return kStatusOk;
}

int SerialLink::write(std::string_view bytes) {
  if (!isOpen() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return kStatusWriteFailed;
  Platform& platform = port_.platform();
  if (!linesReady(platform, *clock_, port_.get(), settings_)) return kStatusWriteFailed;
  const auto count = static_cast<std::uint32_t>(bytes.size());
  std::uint32_t written = 0;
  const bool ok = platform.writeFile(port_.get(), bytes.data(), count, written);
  return ok && written == count ? kStatusOk : kStatusWriteFailed;
}

WaitingCount SerialLink::waitingCount() {
  if (!isOpen()) return {kStatusFailed, 0};
  std::uint32_t errors = 0;
  ComStat status{};
  // This also clears a pending line error, which the program has no use for.
  if (!port_.platform().clearCommError(port_.get(), errors, status)) return {kStatusFailed, 0};
  return {kStatusOk, status.cbInQue};
}

int SerialLink::purgeInput() {
  if (!isOpen()) return kStatusFailed;
  return port_.platform().purgeComm(port_.get(), PURGE_RXCLEAR) ? kStatusOk : kStatusFailed;
}

int SerialLink::close() {
  if (!isOpen()) return kStatusOk;
  if (openLinks_ != nullptr) {
    for (SerialLink** link = &openLinks_->first_; *link != nullptr; link = &(*link)->nextOpen_) {
      if (*link == this) {
        *link = nextOpen_;
        break;
      }
    }
  }
  nextOpen_ = nullptr;
  port_.reset();
  settings_ = {};
  return kStatusOk;
}

}  // namespace schaltix
