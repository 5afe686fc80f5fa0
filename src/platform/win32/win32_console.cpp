#include "platform/win32/win32_console.h"

#include <windows.h>

namespace schaltix {

namespace {

// The console's handler runs on a thread of the system's and has no way to reach an object:
// the event it sets is the one thing here of the whole process. A plain variable rather than a
// function's static, whose guard would bring the C++ library's exception support in.
HANDLE stopEvent = nullptr;

// Returning would let a closing console end the process before the main thread has switched
// the relays off; the main thread's exit ends this one.
BOOL WINAPI onStopRequest(DWORD) {
  SetEvent(stopEvent);
  Sleep(INFINITE);
  return TRUE;
}

bool writeAll(DWORD which, std::string_view text) {
  DWORD done = 0;
  return WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &done,
                   nullptr) &&
         done == text.size();
}

}  // namespace

bool Win32Console::writeOutput(std::string_view text) { return writeAll(STD_OUTPUT_HANDLE, text); }

bool Win32Console::writeError(std::string_view text) { return writeAll(STD_ERROR_HANDLE, text); }

bool Win32Console::consoleIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

// The event first, so that the handler always has one to set.
bool Win32Console::holdStopRequests() {
  if (stopEvent == nullptr) stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return stopEvent != nullptr && SetConsoleCtrlHandler(onStopRequest, TRUE);
}

// Every console event stands for an interrupt, SIGINT (2).
int Win32Console::waitForStop(std::uint32_t ms) {
  return stopEvent != nullptr && WaitForSingleObject(stopEvent, ms) == WAIT_OBJECT_0 ? 2 : 0;
}

TimeOfDay Win32Console::timeOfDay() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wHour, now.wMinute, now.wSecond};
}

}  // namespace schaltix
