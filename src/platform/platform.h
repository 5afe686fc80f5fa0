// Everything schaltix asks of the operating system and its run-time library, one function per
// call, so that its Windows calls stay exactly the ones it has always made. The logic takes a
// Platform& so that it runs against Windows in the product and against a recording fake in the
// unit tests. The other programs stand on the neutral port and console (port.h,
// console_system.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/port.h"
#include "platform/win32_types.h"

namespace schaltix {

using win::Handle;

// What a run tells beyond its message boxes: the cause of the open failure just shown, a card
// that never answered, a command frame that did not go out. The Windows program says none of
// it, as Windows gives it no cause and a box would hold up a script that nobody watches; on a
// terminal each is a line on stderr.
enum class Explanation { openFailure, noAnswer, notWritten };

// The argument vector exactly as the run-time library hands it over.
struct Arguments {
  int count = 0;
  char** vector = nullptr;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Run-time library: __getmainargs with wildcard expansion, atexit, exit.
  virtual Arguments mainArguments() = 0;
  virtual int atExit(void (*step)()) = 0;
  virtual void exitProcess(int status) = 0;

  // User interface. The first `ownLength` bytes of `text` are the program's own text; the rest
  // is what the user typed (the port argument), which is shown as it was given.
  virtual int messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                         std::size_t ownLength) = 0;
  // `port` is the port argument as typed.
  virtual void explain(Explanation what, std::string_view port) = 0;

  // Waiting, the console and the clock.
  virtual void sleep(std::uint32_t ms) = 0;
  virtual Handle stdHandle(std::uint32_t which) = 0;
  virtual bool peekConsoleInput(Handle console, win::InputRecord& record,
                                std::uint32_t& eventsRead) = 0;
  virtual bool readConsoleInput(Handle console, win::InputRecord& record,
                                std::uint32_t& eventsRead) = 0;
  virtual bool setConsoleCtrlHandler(win::CtrlHandler handler, bool add) = 0;
  virtual bool queryPerformanceFrequency(std::int64_t& frequency) = 0;
  virtual bool queryPerformanceCounter(std::int64_t& counter) = 0;
  virtual std::uint32_t tickCount() = 0;

  // Serial communications. CreateFileA is always called without security attributes
  // and without a template file.
  virtual DeviceNaming deviceNaming() const = 0;
  virtual Handle createFile(const char* path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t disposition, std::uint32_t flags) = 0;
  virtual bool getCommProperties(Handle port, win::CommProp& properties) = 0;
  virtual bool setupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) = 0;
  virtual bool getCommTimeouts(Handle port, win::CommTimeouts& timeouts) = 0;
  virtual bool setCommTimeouts(Handle port, const win::CommTimeouts& timeouts) = 0;
  virtual bool getCommState(Handle port, win::Dcb& dcb) = 0;
  virtual bool setCommState(Handle port, const win::Dcb& dcb) = 0;
  virtual bool escapeCommFunction(Handle port, std::uint32_t function) = 0;
  virtual bool getCommModemStatus(Handle port, std::uint32_t& modemStatus) = 0;
  virtual bool clearCommError(Handle port, std::uint32_t& errors, win::ComStat& status) = 0;
  virtual bool writeFile(Handle port, const void* bytes, std::uint32_t count,
                         std::uint32_t& written) = 0;
  virtual bool purgeComm(Handle port, std::uint32_t flags) = 0;
  virtual bool closeHandle(Handle handle) = 0;
};

}  // namespace schaltix
