// The Platform as Windows provides it. Compiled only into schaltix.exe.
#pragma once

#include "platform/platform.h"

namespace schaltix {

// Holds no data members, so instances are interchangeable and handles belong to whoever obtained
// them, not to this object. Being final, it cannot be adjusted by deriving from it; another
// behaviour needs another Platform.
class Win32Platform final : public Platform {
 public:
  // The seam's calls, declared again by each binding: the list is platform.h's, not a copy.
  Arguments mainArguments() override;
  int atExit(void (*step)()) override;
  void exitProcess(int status) override;
  int messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                 std::size_t ownLength) override;
  void explain(Explanation what, std::string_view port) override;
  void sleep(std::uint32_t ms) override;
  // The process's own standard handle, not a fresh one: closing it would take it away from every
  // other user in the process.
  Handle stdHandle(std::uint32_t which) override;
  bool peekConsoleInput(Handle console, win::InputRecord& record,
                        std::uint32_t& eventsRead) override;
  bool readConsoleInput(Handle console, win::InputRecord& record,
                        std::uint32_t& eventsRead) override;
  // The system calls the handler on a separate thread, so whatever it shares with the main thread
  // must allow for that. Passing false for add removes a handler registered earlier.
  bool setConsoleCtrlHandler(win::CtrlHandler handler, bool add) override;
  bool queryPerformanceFrequency(std::int64_t& frequency) override;
  bool queryPerformanceCounter(std::int64_t& counter) override;
  std::uint32_t tickCount() override;
  // Answered inline, as it is a fixed fact of this binding and needs no system call.
  DeviceNaming deviceNaming() const override { return DeviceNaming::windows; }
  // Failure gives win::invalidHandle(), not null, so a null test would miss it.
  Handle createFile(const char* path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override;
  bool getCommProperties(Handle port, win::CommProp& properties) override;
  bool setupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) override;
  bool getCommTimeouts(Handle port, win::CommTimeouts& timeouts) override;
  bool setCommTimeouts(Handle port, const win::CommTimeouts& timeouts) override;
  // The caller sets dcb.DCBlength before the call.
  bool getCommState(Handle port, win::Dcb& dcb) override;
  // Applies the whole record, so start from getCommState and change only the fields that matter.
  bool setCommState(Handle port, const win::Dcb& dcb) override;
  bool escapeCommFunction(Handle port, std::uint32_t function) override;
  bool getCommModemStatus(Handle port, std::uint32_t& modemStatus) override;
  bool clearCommError(Handle port, std::uint32_t& errors, win::ComStat& status) override;
  bool writeFile(Handle port, const void* bytes, std::uint32_t count,
                 std::uint32_t& written) override;
  bool purgeComm(Handle port, std::uint32_t flags) override;
  bool closeHandle(Handle handle) override;
};

}  // namespace schaltix
