// The line a DCB describes, as a POSIX terminal gives it: what SetCommState does, for termios.
#pragma once

#include <termios.h>

#include <cstdint>

#include "platform/port.h"
#include "platform/win32_types.h"

namespace schaltix {

// Raw mode with the DCB's speed, data bits, parity, stop bits, handshake and parity check.
// False, and the settings untouched, for a line the terminal cannot give: a speed without a
// termios constant, data bits outside 5 to 8, mark or space parity without CMSPAR, or stop
// bits the UART cannot make at that size (1.5 needs 5 data bits, which turn 2 into 1.5).
bool toTerminalSettings(const win::Dcb& dcb, termios& settings);
// The same for the neutral port's settings: raw, no handshake, no parity check.
bool toTerminalSettings(const LineSettings& line, termios& settings);

// The modem lines, as TIOCM_ bits, that SetCommState switches itself: DTR and RTS whose
// control is enabled or disabled. A handshake leaves its line to the driver.
struct ModemControl {
  int raise = 0;
  int drop = 0;
};
ModemControl modemControl(const win::Dcb& dcb);

// GetCommModemStatus's MS_*_ON bits from the TIOCM_ bits of TIOCMGET.
std::uint32_t modemStatusBits(int lines);

}  // namespace schaltix
