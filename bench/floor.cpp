// The benchmark's floor: the Windows calls and waits that one run of "schaltix 3 1 9 COMn"
// cannot do without, and nothing else. Whatever schaltix.exe takes beyond this program is
// its own cost. Usage: floor COMn
#include <windows.h>

#include "floor_port.h"

namespace {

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

  const HANDLE port = openFloorPort(argv[1]);
  if (port == INVALID_HANDLE_VALUE) return 1;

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
