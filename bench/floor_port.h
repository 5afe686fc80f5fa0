// How both floor programs open and set up the port: the calls the programs make for their line
// settings (19200 8N1, binary, no flow control, RTS off, DTR on), and nothing else.
#pragma once

#include <windows.h>

inline DWORD floorQueueSize(DWORD current, DWORD maximum) {
  if (current != 0) return current;
  return maximum != 0 ? maximum : 16384;
}

// The port set up, or INVALID_HANDLE_VALUE.
inline HANDLE openFloorPort(const char* path) {
  const HANDLE port =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return port;

  COMMPROP properties{};
  GetCommProperties(port, &properties);
  SetupComm(port, floorQueueSize(properties.dwCurrentRxQueue, properties.dwMaxRxQueue),
            floorQueueSize(properties.dwCurrentTxQueue, properties.dwMaxTxQueue));
  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(port, &timeouts);
  SetCommTimeouts(port, &timeouts);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  dcb.BaudRate = 19200;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(port, &dcb);
  EscapeCommFunction(port, SETDTR);
  return port;
}
