// The benchmark's floor: the Windows calls and waits that one run of "schaltix 3 1 9 COMn"
// cannot do without, and nothing else. Whatever schaltix.exe takes beyond this program is
// its own cost. Usage: floor COMn
#include <windows.h>

namespace {

DWORD queueSize(DWORD current, DWORD maximum) {
  if (current != 0) return current;
  return maximum != 0 ? maximum : 16384;
}

void writeFrame(HANDLE port, const char (&frame)[4]) {
  DWORD written = 0;
  WriteFile(port, frame, sizeof frame, &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Never taken in the benchmark; it keeps user32, which every run of schaltix loads,
  // among the imports.
  if (argc > 2) MessageBoxA(nullptr, argv[2], argv[1], MB_OK);

  const HANDLE port =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return 1;

  COMMPROP properties{};
  GetCommProperties(port, &properties);
  SetupComm(port, queueSize(properties.dwCurrentRxQueue, properties.dwMaxRxQueue),
            queueSize(properties.dwCurrentTxQueue, properties.dwMaxTxQueue));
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

  Sleep(50);
  PurgeComm(port, PURGE_RXCLEAR);
  writeFrame(port, {1, 1, 1, 1});
  for (int poll = 0; poll < 20; ++poll) {
    Sleep(50);
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(port, &errors, &status) && status.cbInQue >= 8) break;
  }
  writeFrame(port, {3, 1, 9, 0x0B});
  Sleep(50);
  Sleep(50);
  CloseHandle(port);
  return 0;
}
