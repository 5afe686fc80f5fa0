// The Windows records and constants the program's logic works with. On Windows they are
// the SDK's own, so the binding passes them straight through; elsewhere they are mirrors
// with the same names and field widths, so the same logic compiles and is tested natively.
#pragma once

#include <cstdint>

#include "platform/port.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace schaltix::win {

#ifdef _WIN32

using Handle = HANDLE;
using Bool = BOOL;
using Dword = DWORD;
using Word = WORD;
using Byte = BYTE;
using Dcb = DCB;
using CommProp = COMMPROP;
using CommTimeouts = COMMTIMEOUTS;
using ComStat = COMSTAT;
using InputRecord = INPUT_RECORD;
using CtrlHandler = PHANDLER_ROUTINE;
// The calling convention a console handler must be declared with to match CtrlHandler. It matters
// on 32-bit Windows, where the default convention differs; elsewhere it expands to nothing.
#define SCHALTIX_WINAPI WINAPI

// A function rather than a constant, because the value is an integer cast to a pointer, which a
// constant expression does not allow.
inline Handle invalidHandle() { return INVALID_HANDLE_VALUE; }

#else

using Handle = void*;
using Bool = int;
using Dword = std::uint32_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
#define SCHALTIX_WINAPI

inline Handle invalidHandle() { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1)); }

// The flag widths add up to 32 bits, so they fill one Dword and the record comes to 28 bytes, as
// on Windows. A flag added or widened must be balanced in fDummy2.
struct Dcb {
  Dword DCBlength;
  Dword BaudRate;
  Dword fBinary : 1;
  Dword fParity : 1;
  Dword fOutxCtsFlow : 1;
  Dword fOutxDsrFlow : 1;
  // Two bits, as this holds one of the DTR_CONTROL values 0 to 2 rather than a yes or no;
  // fRtsControl likewise holds 0 to 3.
  Dword fDtrControl : 2;
  Dword fDsrSensitivity : 1;
  Dword fTXContinueOnXoff : 1;
  Dword fOutX : 1;
  Dword fInX : 1;
  Dword fErrorChar : 1;
  Dword fNull : 1;
  Dword fRtsControl : 2;
  Dword fAbortOnError : 1;
  Dword fDummy2 : 17;
  Word wReserved;
  Word XonLim;
  Word XoffLim;
  Byte ByteSize;
  Byte Parity;
  Byte StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  Word wReserved1;
};

struct CommProp {
  Word wPacketLength;
  Word wPacketVersion;
  Dword dwServiceMask;
  Dword dwReserved1;
  Dword dwMaxTxQueue;
  Dword dwMaxRxQueue;
  Dword dwMaxBaud;
  Dword dwProvSubType;
  Dword dwProvCapabilities;
  Dword dwSettableParams;
  Dword dwSettableBaud;
  Word wSettableData;
  Word wSettableStopParity;
  Dword dwCurrentTxQueue;
  Dword dwCurrentRxQueue;
  Dword dwProvSpec1;
  Dword dwProvSpec2;
  // char16_t keeps the 16-bit width of Windows' wide character; wchar_t is 32 bits on many other
  // systems.
  char16_t wcProvChar[1];
};

struct CommTimeouts {
  Dword ReadIntervalTimeout;
  Dword ReadTotalTimeoutMultiplier;
  Dword ReadTotalTimeoutConstant;
  Dword WriteTotalTimeoutMultiplier;
  Dword WriteTotalTimeoutConstant;
};

// Seven single flags and 25 reserved bits make one Dword, followed by the bytes waiting in the
// input and output queues.
struct ComStat {
  Dword fCtsHold : 1;
  Dword fDsrHold : 1;
  Dword fRlsdHold : 1;
  Dword fXoffHold : 1;
  Dword fXoffSent : 1;
  Dword fEof : 1;
  Dword fTxim : 1;
  Dword fReserved : 25;
  Dword cbInQue;
  Dword cbOutQue;
};

struct KeyEventRecord {
  Bool bKeyDown;
  Word wRepeatCount;
  Word wVirtualKeyCode;
  Word wVirtualScanCode;
  // Both members share the same storage. The binding reads events with the ANSI calls, which fill
  // AsciiChar, so that is the member to read.
  union {
    char16_t UnicodeChar;
    char AsciiChar;
  } uChar;
  Dword dwControlKeyState;
};

struct InputRecord {
  Word EventType;
  // Only key events are mirrored, so EventType must be KEY_EVENT before KeyEvent is read; for
  // another type its fields mean nothing.
  union {
    KeyEventRecord KeyEvent;
  } Event;
};

using CtrlHandler = Bool (*)(Dword);

// Values as the Windows SDK defines them.
constexpr std::uint32_t GENERIC_READ = 0x80000000u;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
constexpr std::uint32_t FILE_SHARE_READ = 0x1;
constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
constexpr std::uint32_t OPEN_EXISTING = 3;

constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;
constexpr std::uint32_t RTS_CONTROL_HANDSHAKE = 2;
constexpr std::uint32_t RTS_CONTROL_TOGGLE = 3;
constexpr std::uint8_t NOPARITY = 0;
constexpr std::uint8_t ODDPARITY = 1;
constexpr std::uint8_t EVENPARITY = 2;
constexpr std::uint8_t MARKPARITY = 3;
constexpr std::uint8_t SPACEPARITY = 4;
// These are codes, not counts: a plain 1 put into StopBits would ask for one and a half stop bits.
// stopBitsCode makes the translation.
constexpr std::uint8_t ONESTOPBIT = 0;
constexpr std::uint8_t ONE5STOPBITS = 1;
constexpr std::uint8_t TWOSTOPBITS = 2;
constexpr std::uint32_t SETDTR = 5;
constexpr std::uint32_t PURGE_TXABORT = 0x1;
constexpr std::uint32_t PURGE_RXABORT = 0x2;
// The purge values are single bits and combine: PURGE_TXCLEAR | PURGE_RXCLEAR is 0xC and empties
// both queues.
constexpr std::uint32_t PURGE_TXCLEAR = 0x4;
constexpr std::uint32_t PURGE_RXCLEAR = 0x8;
constexpr std::uint32_t MAXDWORD = 0xFFFFFFFFu;
// Bits of the modem status, tested with &: a status of 0x30 has CTS and DSR on, RING and RLSD off.
constexpr std::uint32_t MS_CTS_ON = 0x10;
constexpr std::uint32_t MS_DSR_ON = 0x20;
constexpr std::uint32_t MS_RING_ON = 0x40;
constexpr std::uint32_t MS_RLSD_ON = 0x80;

constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;

// The API defines this as -10 in an unsigned type, so it wraps to 0xFFFFFFF6.
constexpr std::uint32_t STD_INPUT_HANDLE = static_cast<std::uint32_t>(-10);
constexpr Word KEY_EVENT = 0x1;
constexpr Word MOUSE_EVENT = 0x2;
constexpr std::uint32_t ENHANCED_KEY = 0x100;
constexpr Word VK_SHIFT = 0x10;
constexpr Word VK_CONTROL = 0x11;
constexpr Word VK_MENU = 0x12;
constexpr Word VK_CAPITAL = 0x14;
constexpr Word VK_NUMLOCK = 0x90;
constexpr Word VK_SCROLL = 0x91;
constexpr Word VK_LWIN = 0x5B;
constexpr Word VK_RWIN = 0x5C;
// The function keys are consecutive from here, so F5 is VK_F1 + 4.
constexpr Word VK_F1 = 0x70;
constexpr Word VK_RETURN = 0x0D;
constexpr Word VK_DOWN = 0x28;
constexpr Word VK_LEFT = 0x25;

constexpr std::uint32_t CTRL_C_EVENT = 0;
constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_ICONERROR = 0x10;
// The icon is a value within a field, not a bit of its own: 0x30 also contains the 0x10 of
// MB_ICONERROR, so compare the whole field instead of testing one bit.
constexpr unsigned MB_ICONWARNING = 0x30;

#endif

// A neutral port's framing as a DCB has it, for both bindings that make a DCB of it.
constexpr Byte parityCode(LineParity parity) {
  switch (parity) {
    case LineParity::none:
      return NOPARITY;
    case LineParity::even:
      return EVENPARITY;
    case LineParity::odd:
      return ODDPARITY;
    case LineParity::mark:
      return MARKPARITY;
    case LineParity::space:
      return SPACEPARITY;
  }
  // Reached only by a value outside the cases above, such as a bad cast; it then counts as no
  // parity. With no default in the switch, a compiler can warn when a new enumerator is left out.
  return NOPARITY;
}

// Anything but two becomes one stop bit, so ONE5STOPBITS never comes from here.
constexpr Byte stopBitsCode(LineStopBits stopBits) {
  return stopBits == LineStopBits::two ? TWOSTOPBITS : ONESTOPBIT;
}

}  // namespace schaltix::win
