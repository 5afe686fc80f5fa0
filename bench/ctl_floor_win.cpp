// The benchmark's floor for "schaltixctl.exe COMn on 1": the Windows calls of that run that
// talking to one card cannot do without, and nothing else: the port opened and set up as
// schaltixctl does it, the setup frame sent and its answer read, then the frame 6 1 1 sent
// and its reply read, and one line printed. Usage: ctl-floor COMn
#include <windows.h>

#include "floor_port.h"

namespace {

constexpr DWORD kInactivityMs = 250;

// Reads until `size` bytes have come, or a read brings nothing.
bool readAnswer(HANDLE port, char* buffer, DWORD size) {
  DWORD got = 0;
  while (got < size) {
    // No more than is still to come: Wine ends a read it cannot fill only at its timeout.
    DWORD n = 0;
    if (!ReadFile(port, buffer + got, size - got, &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

bool exchange(HANDLE port, const char (&frame)[4], char* answer, DWORD size) {
  PurgeComm(port, PURGE_RXCLEAR);
  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(port, &timeouts);
  // The first byte ends a read; none within the time, and it comes back empty.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kInactivityMs;
  SetCommTimeouts(port, &timeouts);
  DWORD written = 0;
  return WriteFile(port, frame, sizeof frame, &written, nullptr) && written == sizeof frame &&
         readAnswer(port, answer, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HANDLE port = openFloorPort(argv[1]);
  if (port == INVALID_HANDLE_VALUE) return 1;

  // One card: its reply to the setup frame, then the setup frame it passes on.
  char answer[8];
  const bool ok =
      exchange(port, {1, 1, 1, 1}, answer, 8) && exchange(port, {6, 1, 1, 6}, answer, 4);
  CloseHandle(port);
  GetConsoleOutputCP();
  static const char kLine[] = "card 1  K8 . . . . . . . # K1  on: K1\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
  return ok ? 0 : 3;
}
