/*
 * Turns a DCB into termios flags, and translates modem lines between DCB controls, TIOCM_ bits and
 * MS_ bits. Small lookups each map one DCB field and refuse a value that termios cannot express;
 * only when all of them succeed is the line built, on top of the termios the caller passes in. The
 * neutral settings take the same path by way of a DCB. No device is touched here: the caller reads
 * the current termios first, applies the result and switches the modem lines itself.
 */
#include "platform/posix/terminal_settings.h"

#include <sys/ioctl.h>

namespace schaltix {

using namespace win;

namespace {

struct Speed {
  std::uint32_t baud;
  speed_t code;
};

// Rates above 38400 depend on the system, so each is compiled in only where its constant exists.
// The match is exact: 250000 has no row and is refused, not rounded. So is 0, as B0 would mean
// hanging up.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool speedCode(std::uint32_t baud, speed_t& code) {
  for (const Speed& speed : kSpeeds) {
    if (speed.baud == baud) {
      code = speed.code;
      return true;
    }
  }
  return false;
}

bool sizeBits(Byte dataBits, tcflag_t& bits) {
  switch (dataBits) {
    case 5:
      bits = CS5;
      return true;
    case 6:
      bits = CS6;
      return true;
    case 7:
      bits = CS7;
      return true;
    case 8:
      bits = CS8;
      return true;
  }
  return false;
}

#ifdef CMSPAR
constexpr tcflag_t kStickParity = CMSPAR;
#else
// Zero does nothing in the masks below and tells parityBits that mark and space cannot be made.
constexpr tcflag_t kStickParity = 0;
#endif

bool parityBits(Byte parity, tcflag_t& bits) {
  switch (parity) {
    case NOPARITY:
      bits = 0;
      return true;
    case EVENPARITY:
      bits = PARENB;
      return true;
    case ODDPARITY:
      bits = PARENB | PARODD;
      return true;
    // With stick parity, PARODD picks the constant bit: set for mark (1), clear for space (0).
    // Without it these flags would mean plain odd or even parity, hence the false.
    case MARKPARITY:
      bits = PARENB | kStickParity | PARODD;
      return kStickParity != 0;
    case SPACEPARITY:
      bits = PARENB | kStickParity;
      return kStickParity != 0;
  }
  return false;
}

// CSTOPB is one flag for both longer stops, and the data size decides which the UART makes. With 8
// data bits, a request for 1.5 would come out as 2, so it is refused.
bool stopBits(Byte stopBits, Byte dataBits, tcflag_t& bits) {
  switch (stopBits) {
    case ONESTOPBIT:
      bits = 0;
      return true;
    case ONE5STOPBITS:
      bits = CSTOPB;
      return dataBits == 5;
    case TWOSTOPBITS:
      bits = CSTOPB;
      return dataBits != 5;
  }
  return false;
}

}  // namespace

bool toTerminalSettings(const Dcb& dcb, termios& settings) {
  speed_t speed{};
  tcflag_t size = 0, parity = 0, stop = 0;
  if (!speedCode(dcb.BaudRate, speed) || !sizeBits(dcb.ByteSize, size) ||
      !parityBits(dcb.Parity, parity) || !stopBits(dcb.StopBits, dcb.ByteSize, stop))
    return false;

  // A copy, so a later failure leaves the caller's settings alone, and whatever is not set here
  // keeps its value.
  termios line = settings;
  // Raw: every byte passes as it is, both ways; no signals, echo or line editing.
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                         INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CSIZE is a field of several bits and must be emptied first: on Linux, CS7 ORed onto a leftover
  // CS8 still reads as CS8.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | kStickParity);
  // The carrier is the program's own to wait for; the driver must not hold the port for it.
  line.c_cflag |= CREAD | CLOCAL | size | parity | stop;
  // CRTSCTS covers both directions, so either half of the handshake in the DCB turns on both.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) line.c_cflag |= CRTSCTS;
  if (dcb.fOutX) line.c_iflag |= IXON;
  if (dcb.fInX) line.c_iflag |= IXOFF;
  // With IGNPAR and PARMRK cleared above, a byte that fails the check is read as a zero byte.
  if (dcb.fParity) line.c_iflag |= INPCK;
#ifdef CIBAUD
  // A separate input speed left by another program would outlast the speed set below: Linux
  // takes it from these bits when they are not zero, and cfsetispeed does not clear them.
  line.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
  // A blocking read returns from the first byte on and has no timer of its own; time limits are
  // the caller's to keep.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return false;
  settings = line;
  return true;
}

// As a DCB, so that both kinds of settings make one and the same line.
bool toTerminalSettings(const LineSettings& line, termios& settings) {
  Dcb dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = line.baud;
  dcb.fBinary = true;
  dcb.ByteSize = line.dataBits;
  dcb.Parity = parityCode(line.parity);
  dcb.StopBits = stopBitsCode(line.stopBits);
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  // Any value but the handshake keeps CRTSCTS off; the zeroed DCB leaves the other flow control
  // and the parity check off.
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  return toTerminalSettings(dcb, settings);
}

// No bit is ever in both masks, and a zero mask means nothing to switch: DTR enabled with an RTS
// handshake gives raise = TIOCM_DTR and drop = 0.
ModemControl modemControl(const Dcb& dcb) {
  ModemControl control;
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE) control.raise |= TIOCM_DTR;
  if (dcb.fDtrControl == DTR_CONTROL_DISABLE) control.drop |= TIOCM_DTR;
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE) control.raise |= TIOCM_RTS;
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE) control.drop |= TIOCM_RTS;
  return control;
}

// TIOCMGET also reports outputs such as DTR and RTS; only the four inputs are carried over, the
// carrier under its Windows name RLSD.
std::uint32_t modemStatusBits(int lines) {
  std::uint32_t status = 0;
  if (lines & TIOCM_CTS) status |= MS_CTS_ON;
  if (lines & TIOCM_DSR) status |= MS_DSR_ON;
  if (lines & TIOCM_RNG) status |= MS_RING_ON;
  if (lines & TIOCM_CAR) status |= MS_RLSD_ON;
  return status;
}

}  // namespace schaltix
