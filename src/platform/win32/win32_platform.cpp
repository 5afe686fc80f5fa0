#include "platform/win32/win32_platform.h"

#include <cstdlib>

// msvcrt's own argument splitter; the MinGW headers do not declare it.
struct StartupInfo {
  int newMode;
};
extern "C" int __getmainargs(int* argc, char*** argv, char*** envp, int expandWildcards,
                             StartupInfo* startupInfo);

namespace schaltix {

namespace {

// Made when stop requests are first held, so that schaltix.exe, which never holds them, never
// makes it. A plain variable rather than a function's static, whose guard would bring the C++
// library's exception support into both programs.
HANDLE stopEvent = nullptr;

// Runs on a thread of the system's. Returning would let a closing console end the process
// before the main thread has switched the relays off; the main thread's exit ends this one.
BOOL WINAPI onStopRequest(DWORD) {
  SetEvent(stopEvent);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Arguments Win32Platform::mainArguments() {
  Arguments arguments;
  char** environment = nullptr;
  StartupInfo startupInfo{0};
  __getmainargs(&arguments.count, &arguments.vector, &environment, 1, &startupInfo);
  return arguments;
}

int Win32Platform::atExit(void (*step)()) { return std::atexit(step); }

void Win32Platform::exitProcess(int status) { std::exit(status); }

// messageBox is in a file of its own for each kind of program: a box for the windowed one, and
// standard error for the console one, which then needs no window system to start.

void Win32Platform::explain(Explanation, std::string_view) {}

void Win32Platform::sleep(std::uint32_t ms) { Sleep(ms); }

Handle Win32Platform::stdHandle(std::uint32_t which) { return GetStdHandle(which); }

bool Win32Platform::peekConsoleInput(Handle console, win::InputRecord& record,
                                     std::uint32_t& eventsRead) {
  DWORD read = 0;
  const bool ok = PeekConsoleInputA(console, &record, 1, &read);
  eventsRead = read;
  return ok;
}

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
  frequency = value.QuadPart;
  return ok;
}

bool Win32Platform::queryPerformanceCounter(std::int64_t& counter) {
  LARGE_INTEGER value{};
  const bool ok = QueryPerformanceCounter(&value);
  counter = value.QuadPart;
  return ok;
}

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
  const bool ok = WriteFile(port, bytes, count, &done, nullptr);
  written = done;
  return ok;
}

bool Win32Platform::readFile(Handle port, void* bytes, std::uint32_t count, std::uint32_t& read) {
  DWORD done = 0;
  const bool ok = ReadFile(port, bytes, count, &done, nullptr);
  read = done;
  return ok;
}

bool Win32Platform::purgeComm(Handle port, std::uint32_t flags) { return PurgeComm(port, flags); }

bool Win32Platform::closeHandle(Handle handle) { return CloseHandle(handle); }

std::uint32_t Win32Platform::lastError() { return GetLastError(); }

bool Win32Platform::writeOutput(std::string_view text) {
  DWORD done = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                   &done, nullptr) &&
         done == text.size();
}

bool Win32Platform::writeError(std::string_view text) {
  DWORD done = 0;
  return WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                   &done, nullptr) &&
         done == text.size();
}

bool Win32Platform::consoleIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

// The event first, so that the handler always has one to set.
bool Win32Platform::holdStopRequests() {
  if (stopEvent == nullptr) stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return stopEvent != nullptr && SetConsoleCtrlHandler(onStopRequest, TRUE);
}

// Every console event stands for an interrupt, SIGINT (2).
int Win32Platform::waitForStop(std::uint32_t ms) {
  return WaitForSingleObject(stopEvent, ms) == WAIT_OBJECT_0 ? 2 : 0;
}

Handle Win32Platform::createRunLock(const char* name) { return CreateMutexA(nullptr, FALSE, name); }

bool Win32Platform::waitForRunLock(Handle lock, std::uint32_t ms) {
  const DWORD result = WaitForSingleObject(lock, ms);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

bool Win32Platform::releaseRunLock(Handle lock) { return ReleaseMutex(lock); }

}  // namespace schaltix
