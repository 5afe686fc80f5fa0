// The Platform over POSIX terminals, for the program on Linux and its kin: the same run as on
// Windows, with the port as a tty device and the messages on stderr.
#pragma once

#include <vector>

#include "platform/platform.h"
#include "platform/posix/safe_open.h"
#include "platform/posix/system_facts.h"

namespace schaltix {

class PosixPlatform final : public Platform {
 public:
  // Standard descriptors found closed are opened on /dev/null first, so that a port can never
  // become one of them. The roots are where the facts about devices are read, for tests.
  PosixPlatform(int argc, char** argv, SystemRoots roots = {});

  // The seam's calls, declared again by each binding: the list is platform.h's, not a copy.
  Arguments mainArguments() override { return arguments_; }
  int atExit(void (*step)()) override;
  void exitProcess(int status) override;
  int messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                 std::size_t ownLength) override;
  void explain(Explanation what, std::string_view port) override;
  void sleep(std::uint32_t ms) override;
  Handle stdHandle(std::uint32_t which) override;
  bool peekConsoleInput(Handle console, win::InputRecord& record,
                        std::uint32_t& eventsRead) override;
  bool readConsoleInput(Handle console, win::InputRecord& record,
                        std::uint32_t& eventsRead) override;
  bool setConsoleCtrlHandler(win::CtrlHandler handler, bool add) override;
  bool queryPerformanceFrequency(std::int64_t& frequency) override;
  bool queryPerformanceCounter(std::int64_t& counter) override;
  std::uint32_t tickCount() override;
  DeviceNaming deviceNaming() const override { return DeviceNaming::posix; }
  Handle createFile(const char* path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override;
  bool getCommProperties(Handle port, win::CommProp& properties) override;
  bool setupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) override;
  bool getCommTimeouts(Handle port, win::CommTimeouts& timeouts) override;
  bool setCommTimeouts(Handle port, const win::CommTimeouts& timeouts) override;
  bool getCommState(Handle port, win::Dcb& dcb) override;
  bool setCommState(Handle port, const win::Dcb& dcb) override;
  bool escapeCommFunction(Handle port, std::uint32_t function) override;
  bool getCommModemStatus(Handle port, std::uint32_t& modemStatus) override;
  bool clearCommError(Handle port, std::uint32_t& errors, win::ComStat& status) override;
  bool writeFile(Handle port, const void* bytes, std::uint32_t count,
                 std::uint32_t& written) override;
  bool purgeComm(Handle port, std::uint32_t flags) override;
  bool closeHandle(Handle handle) override;

  // Why the last createFile failed; setupFailed after one that worked, as the rest of the open
  // is then the setting of the line. Before any, the port text named no device (badName).
  const PortError& lastOpenError() const { return lastOpenError_; }

 private:
  Arguments arguments_;
  SystemRoots roots_;
  // The ports the program holds (one at a time, as it runs), each with its lock and its turn
  // among the runs that share the port.
  std::vector<HeldLine> lines_;
  // Of the one port the program uses at a time:
  std::uint32_t turnWaitedMs_ = 0;  // for the turn, over all attempts
  PortError lastOpenError_;
  int lastWriteError_ = -1;  // errno of the last failed write, 0 for a short one
};

}  // namespace schaltix
