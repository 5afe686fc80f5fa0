// A Platform that records every call as a line of text and answers from fields the test
// sets. Time is virtual: it moves only when the program sleeps, or by the cost a test
// gives to a modem-status poll, so waits are exact and instant.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace schaltix::testing {

class FakePlatform : public Platform {
 public:
  static inline const Handle kPort = reinterpret_cast<Handle>(0x5150);
  static inline const Handle kConsole = reinterpret_cast<Handle>(0xC0);

  FakePlatform();
  // The fake process ends with the fake: exit steps still registered run now.
  ~FakePlatform() override;

  // The log. Lines look like the call: "Sleep 50", "CreateFileA COM2 c0000000 3 3 0",
  // "MessageBoxA 0 30" (owner, type), "WriteFile 4", "exit 2", "explain noAnswer Com2". Clock
  // and console reads are logged too ("QueryPerformanceCounter", "PeekConsoleInputA").
  std::vector<std::string> calls;
  // The log without the lines whose call name is in `names`.
  std::vector<std::string> callsWithout(std::vector<std::string_view> names) const;
  // Only the lines whose call name is in `names`.
  std::vector<std::string> callsOf(std::vector<std::string_view> names) const;

  // Virtual time.
  std::uint64_t nowUs = 0;
  std::uint64_t modemPollCostUs = 1000;           // each GetCommModemStatus takes this long
  std::function<void(std::uint32_t ms)> onSleep;  // after the clock moved

  // Run-time library.
  std::vector<std::string> arguments{"schaltix.exe"};
  std::vector<void (*)()> exitSteps;
  int exitStatus = -1;  // -1 until exit is called
  void runExitSteps();  // in reverse order of registration, as exit does

  // Message boxes.
  struct Box {
    Handle owner;
    std::string text;
    std::string caption;
    unsigned type;
    std::size_t ownLength;  // the program's own text; the rest is the user's
  };
  std::vector<Box> boxes;

  // Console.
  bool hasConsole = false;  // without one, the peek fails
  std::deque<win::InputRecord> consoleEvents;
  win::CtrlHandler ctrlHandler = nullptr;  // the one installed now

  // Clock.
  bool performanceCounterAvailable = true;
  std::int64_t performanceFrequency = 1000000;
  std::uint32_t tickOffsetMs = 0;  // added to GetTickCount, to test its wrap

  // Serial port. Opens succeed unless `createFileFailures` says otherwise.
  DeviceNaming naming = DeviceNaming::windows;
  int createFileFailures = 0;  // this many opens fail before the next one works
  std::vector<std::string> openedPaths;
  bool getCommPropertiesOk = true;
  win::CommProp commProp{};
  bool setupCommOk = true;
  bool getCommTimeoutsOk = true;
  win::CommTimeouts timeouts{};  // what the port reports
  bool setCommTimeoutsOk = true;
  std::vector<win::CommTimeouts> timeoutsSet;
  bool getCommStateOk = true;
  win::Dcb dcb{};  // what the port reports
  bool setCommStateOk = true;
  std::vector<win::Dcb> dcbsSet;
  bool escapeCommFunctionOk = true;
  bool modemStatusOk = true;
  std::uint32_t modemStatus = 0;
  std::function<std::uint32_t()> modemStatusNow;  // overrides modemStatus when set
  bool clearCommErrorOk = true;
  // The waiting count is these and the bytes of `incoming` that have landed.
  std::uint32_t bytesWaiting = 0;
  std::function<std::uint32_t()> bytesWaitingNow;  // overrides bytesWaiting when set
  bool writeFileOk = true;
  std::uint32_t writeShortBy = 0;   // the driver reports this many bytes fewer
  std::vector<std::string> writes;  // each write's bytes
  bool portOpen = false;
  int closes = 0;

  // What the line brings back. Each arrival lands whole at its time, and counts as waiting from
  // then on until a purge drops it.
  struct Arrival {
    std::uint64_t atUs;
    std::string bytes;
  };
  std::deque<Arrival> incoming;                               // in order of time
  void arrive(std::string bytes, std::uint64_t afterUs = 0);  // at nowUs + afterUs
  std::function<void(const std::string& bytes)> onWrite;      // after each write, to answer it
  bool purgeCommOk = true;

  // Platform
  Arguments mainArguments() override;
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
  DeviceNaming deviceNaming() const override { return naming; }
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

 private:
  std::vector<char*> argumentPointers_;
  void log(std::string line) { calls.push_back(std::move(line)); }
};

// A key-down event with the given character (0 for none) and virtual key.
win::InputRecord keyPress(char character, std::uint16_t virtualKey = 0x41, bool down = true);

}  // namespace schaltix::testing
