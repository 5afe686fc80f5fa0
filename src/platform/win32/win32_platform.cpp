/*
 * Carries the program's requests to the Win32 API and the C runtime, keeping nothing between
 * calls. Failures come back as the API reports them, with no retry and no message. Where the API
 * writes through a DWORD or LARGE_INTEGER pointer, a zeroed local takes the value and is then
 * copied to the caller's fixed-width integer, since those are distinct types. A port handle starts
 * at createFile, passes through the settings and transfer calls and ends at closeHandle; keeping
 * that order is the caller's part.
 */
#include "platform/win32/win32_platform.h"

#include <cstdlib>

// msvcrt's own argument splitter; the MinGW headers do not declare it.
struct StartupInfo {
  int newMode;
};
extern "C" int __getmainargs(int* argc, char*** argv, char*** envp, int expandWildcards,
                             StartupInfo* startupInfo);

namespace schaltix {

// The runtime fills in the count and the vector and keeps owning the strings. The 1 turns on
// wildcard expansion, so an argument such as *.txt can arrive as several. The environment is taken
// only because the call needs somewhere to put it.
Arguments Win32Platform::mainArguments() {
  Arguments arguments;
  char** environment = nullptr;
  StartupInfo startupInfo{0};
  __getmainargs(&arguments.count, &arguments.vector, &environment, 1, &startupInfo);
  return arguments;
}

// Steps run in reverse order of registration; a nonzero result means the step was not registered.
int Win32Platform::atExit(void (*step)()) { return std::atexit(step); }

// std::exit runs the steps given to atExit, but no destructors of objects still on the stack.
void Win32Platform::exitProcess(int status) { std::exit(status); }

// A box shows the port argument in the same code page as the program's texts.
int Win32Platform::messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                              std::size_t) {
  return MessageBoxA(static_cast<HWND>(owner), text, caption, type);
}

void Win32Platform::explain(Explanation, std::string_view) {}

void Win32Platform::sleep(std::uint32_t ms) { Sleep(ms); }

Handle Win32Platform::stdHandle(std::uint32_t which) { return GetStdHandle(which); }

// Returns at once, with eventsRead 0 when the queue is empty, and leaves the event there for
// readConsoleInput.
bool Win32Platform::peekConsoleInput(Handle console, win::InputRecord& record,
                                     std::uint32_t& eventsRead) {
  DWORD read = 0;
  const bool ok = PeekConsoleInputA(console, &record, 1, &read);
  eventsRead = read;
  return ok;
}

// Blocks until there is an event and removes it, so a caller that must not wait peeks first.
bool Win32Platform::readConsoleInput(Handle console, win::InputRecord& record,
                                     std::uint32_t& eventsRead) {
  DWORD read = 0;
  const bool ok = ReadConsoleInputA(console, &record, 1, &read);
  eventsRead = read;
  return ok;
}

bool Win32Platform::setConsoleCtrlHandler(win::CtrlHandler handler, bool add) {
  return SetConsoleCtrlHandler(handler, add);
}

bool Win32Platform::queryPerformanceFrequency(std::int64_t& frequency) {
  LARGE_INTEGER value{};
  const bool ok = QueryPerformanceFrequency(&value);
  // Ticks per second: at 10,000,000, a counter difference of 25,000 is 2.5 ms.
  frequency = value.QuadPart;
  return ok;
}

bool Win32Platform::queryPerformanceCounter(std::int64_t& counter) {
  LARGE_INTEGER value{};
  const bool ok = QueryPerformanceCounter(&value);
  counter = value.QuadPart;
  return ok;
}

// Wraps to 0 after about 49.7 days. Unsigned subtraction survives that: from 0xFFFFFFF0 to 0x10 is
// 0x20, 32 ms.
std::uint32_t Win32Platform::tickCount() { return GetTickCount(); }

Handle Win32Platform::createFile(const char* path, std::uint32_t access, std::uint32_t share,
                                 std::uint32_t disposition, std::uint32_t flags) {
  return CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
}

bool Win32Platform::getCommProperties(Handle port, win::CommProp& properties) {
  return GetCommProperties(port, &properties);
}

bool Win32Platform::setupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  return SetupComm(port, inQueue, outQueue);
}

bool Win32Platform::getCommTimeouts(Handle port, win::CommTimeouts& timeouts) {
  return GetCommTimeouts(port, &timeouts);
}

bool Win32Platform::setCommTimeouts(Handle port, const win::CommTimeouts& timeouts) {
  // The API takes a non-const pointer though it only reads the record, hence the cast.
  return SetCommTimeouts(port, const_cast<win::CommTimeouts*>(&timeouts));
}

bool Win32Platform::getCommState(Handle port, win::Dcb& dcb) { return GetCommState(port, &dcb); }

bool Win32Platform::setCommState(Handle port, const win::Dcb& dcb) {
  return SetCommState(port, const_cast<win::Dcb*>(&dcb));
}

bool Win32Platform::escapeCommFunction(Handle port, std::uint32_t function) {
  return EscapeCommFunction(port, function);
}

bool Win32Platform::getCommModemStatus(Handle port, std::uint32_t& modemStatus) {
  DWORD status = 0;
  const bool ok = GetCommModemStatus(port, &status);
  // A failed call leaves 0 here, which reads like every line being off, so the result has to be
  // checked first.
  modemStatus = status;
  return ok;
}

bool Win32Platform::clearCommError(Handle port, std::uint32_t& errors, win::ComStat& status) {
  DWORD flags = 0;
  const bool ok = ClearCommError(port, &flags, &status);
  errors = flags;
  return ok;
}

bool Win32Platform::writeFile(Handle port, const void* bytes, std::uint32_t count,
                              std::uint32_t& written) {
  DWORD done = 0;
  // With no OVERLAPPED the call is synchronous. It can succeed with fewer bytes than asked when a
  // write timeout runs out, so written matters even on true.
  const bool ok = WriteFile(port, bytes, count, &done, nullptr);
  written = done;
  return ok;
}

bool Win32Platform::purgeComm(Handle port, std::uint32_t flags) { return PurgeComm(port, flags); }

bool Win32Platform::closeHandle(Handle handle) { return CloseHandle(handle); }

}  // namespace schaltix
