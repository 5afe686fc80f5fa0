/*
 * Plays the operating system for the tests: one port, one console and a clock that stands still
 * until something moves it. Each system call first logs a line, then answers from fields the test
 * sets, so a call that is made to fail still shows in the log. Among these calls, sleep and
 * getCommModemStatus advance the virtual time, and the tick count, the performance counter and the
 * queued arrivals are all read against it. Exit steps are kept in a list and run by exitProcess
 * or, at the latest, by the destructor.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace schaltix::testing {

namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Filters compare this first word alone, so "Sleep" matches "Sleep 300"; a line without a space is
// its own name, as find then gives npos.
std::string_view callName(std::string_view line) { return line.substr(0, line.find(' ')); }

bool named(std::string_view line, const std::vector<std::string_view>& names) {
  return std::find(names.begin(), names.end(), callName(line)) != names.end();
}

}  // namespace

FakePlatform::FakePlatform() {
  commProp.dwCurrentRxQueue = 4096;
  commProp.dwCurrentTxQueue = 4096;
  commProp.dwMaxRxQueue = 0;
  commProp.dwMaxTxQueue = 0;
  // Five different values, so that a field swapped or overwritten on the way back to the port
  // shows.
  timeouts = {11, 12, 13, 14, 15};
  // Values a port might report; the program must keep the ones it does not set.
  dcb.DCBlength = sizeof(win::Dcb);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fTXContinueOnXoff = 1;
  dcb.fErrorChar = 1;
  dcb.fOutX = 1;
  dcb.fInX = 1;
  dcb.fNull = 1;
  dcb.fAbortOnError = 1;
  dcb.fOutxDsrFlow = 1;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 7;
  dcb.Parity = 2;
  dcb.StopBits = 2;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '\n';
}

// The members still exist while the steps run, so a step may call this object; after exitProcess
// the list is already empty and no step runs twice.
FakePlatform::~FakePlatform() { runExitSteps(); }

std::vector<std::string> FakePlatform::callsWithout(std::vector<std::string_view> names) const {
  std::vector<std::string> kept;
  for (const auto& line : calls)
    if (!named(line, names)) kept.push_back(line);
  return kept;
}

std::vector<std::string> FakePlatform::callsOf(std::vector<std::string_view> names) const {
  std::vector<std::string> kept;
  for (const auto& line : calls)
    if (named(line, names)) kept.push_back(line);
  return kept;
}

// Last registered runs first, as with the C library's atexit. Each step leaves the list before it
// runs, so one that registers another step or calls exitProcess is not itself run again.
void FakePlatform::runExitSteps() {
  while (!exitSteps.empty()) {
    auto step = exitSteps.back();
    exitSteps.pop_back();
    step();
  }
}

// The pointers lead into the strings of `arguments`, which must stay unchanged while they are in
// use. The closing null is not counted: two arguments give a count of 2 and three pointers.
Arguments FakePlatform::mainArguments() {
  log("__getmainargs");
  argumentPointers_.clear();
  for (auto& argument : arguments) argumentPointers_.push_back(argument.data());
  argumentPointers_.push_back(nullptr);
  return {static_cast<int>(arguments.size()), argumentPointers_.data()};
}

int FakePlatform::atExit(void (*step)()) {
  log("atexit");
  exitSteps.push_back(step);
  return 0;
}

// Unlike a real exit, this returns to its caller once the steps have run, so code after the call
// goes on.
void FakePlatform::exitProcess(int status) {
  log("exit " + std::to_string(status));
  exitStatus = status;
  runExitSteps();
}

int FakePlatform::messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                             std::size_t ownLength) {
  log("MessageBoxA " + hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(owner))) +
      " " + hex(type));
  boxes.push_back({owner, text, caption, type, ownLength});
  return 1;
}

void FakePlatform::explain(Explanation what, std::string_view port) {
  // Indexed by the enumerator's number, so the order here must follow that of Explanation.
  const char* const names[] = {"openFailure", "noAnswer", "notWritten"};
  log(std::string("explain ") + names[static_cast<int>(what)] + " " + std::string(port));
}

void FakePlatform::sleep(std::uint32_t ms) {
  log("Sleep " + std::to_string(ms));
  // Time moves before the hook runs, so onSleep sees the moment the sleep ends: 300 ms adds
  // 300000.
  nowUs += std::uint64_t{ms} * 1000;
  if (onSleep) onSleep(ms);
}

Handle FakePlatform::stdHandle(std::uint32_t which) {
  log("GetStdHandle " + hex(which));
  return kConsole;
}

bool FakePlatform::peekConsoleInput(Handle console, win::InputRecord& record,
                                    std::uint32_t& eventsRead) {
  log("PeekConsoleInputA");
  eventsRead = 0;
  if (!hasConsole || console != kConsole) return false;
  // No event is still a success; callers must look at eventsRead, since the record is left
  // untouched.
  if (consoleEvents.empty()) return true;
  record = consoleEvents.front();
  eventsRead = 1;
  return true;
}

bool FakePlatform::readConsoleInput(Handle console, win::InputRecord& record,
                                    std::uint32_t& eventsRead) {
  log("ReadConsoleInputA");
  eventsRead = 0;
  // An empty queue fails at once, where the real call would block and hang the test.
  if (!hasConsole || console != kConsole || consoleEvents.empty()) return false;
  record = consoleEvents.front();
  consoleEvents.pop_front();
  eventsRead = 1;
  return true;
}

// Holds a single handler: adding replaces the one before, and removing a handler that is not the
// current one changes nothing but still succeeds.
bool FakePlatform::setConsoleCtrlHandler(win::CtrlHandler handler, bool add) {
  log(std::string("SetConsoleCtrlHandler ") + (add ? "add" : "remove"));
  if (add)
    ctrlHandler = handler;
  else if (ctrlHandler == handler)
    ctrlHandler = nullptr;
  return true;
}

bool FakePlatform::queryPerformanceFrequency(std::int64_t& frequency) {
  log("QueryPerformanceFrequency");
  frequency = performanceCounterAvailable ? performanceFrequency : 0;
  return performanceCounterAvailable;
}

bool FakePlatform::queryPerformanceCounter(std::int64_t& counter) {
  log("QueryPerformanceCounter");
  // Multiplied before dividing, or every time below a second would become 0: 1500 us at a
  // frequency of 2000000 gives 3000.
  counter =
      static_cast<std::int64_t>(nowUs * static_cast<std::uint64_t>(performanceFrequency) / 1000000);
  return performanceCounterAvailable;
}

std::uint32_t FakePlatform::tickCount() {
  log("GetTickCount");
  // The sum wraps at 2^32, so an offset can put the wrap inside a test: 20 ms with an offset of
  // 4294967286 gives 10.
  return static_cast<std::uint32_t>(nowUs / 1000) + tickOffsetMs;
}

Handle FakePlatform::createFile(const char* path, std::uint32_t access, std::uint32_t share,
                                std::uint32_t disposition, std::uint32_t flags) {
  log(std::string("CreateFileA ") + path + " " + hex(access) + " " + hex(share) + " " +
      hex(disposition) + " " + hex(flags));
  openedPaths.push_back(path);
  // Counts down the opens that are to fail: with 2, the third one succeeds. The path is recorded
  // either way.
  if (createFileFailures > 0) {
    --createFileFailures;
    return win::invalidHandle();
  }
  portOpen = true;
  return kPort;
}

bool FakePlatform::getCommProperties(Handle port, win::CommProp& properties) {
  log("GetCommProperties");
  if (port != kPort || !getCommPropertiesOk) return false;
  properties = commProp;
  return true;
}

bool FakePlatform::setupComm(Handle port, std::uint32_t inQueue, std::uint32_t outQueue) {
  log("SetupComm " + std::to_string(inQueue) + " " + std::to_string(outQueue));
  return port == kPort && setupCommOk;
}

bool FakePlatform::getCommTimeouts(Handle port, win::CommTimeouts& reported) {
  log("GetCommTimeouts");
  if (port != kPort || !getCommTimeoutsOk) return false;
  reported = timeouts;
  return true;
}

bool FakePlatform::setCommTimeouts(Handle port, const win::CommTimeouts& wanted) {
  log("SetCommTimeouts");
  // Kept even when the call is refused. `timeouts` itself does not change, so getCommTimeouts goes
  // on reporting the port's first values.
  timeoutsSet.push_back(wanted);
  return port == kPort && setCommTimeoutsOk;
}

bool FakePlatform::getCommState(Handle port, win::Dcb& reported) {
  log("GetCommState");
  if (port != kPort || !getCommStateOk) return false;
  reported = dcb;
  return true;
}

bool FakePlatform::setCommState(Handle port, const win::Dcb& wanted) {
  log("SetCommState");
  dcbsSet.push_back(wanted);
  return port == kPort && setCommStateOk;
}

bool FakePlatform::escapeCommFunction(Handle port, std::uint32_t function) {
  log("EscapeCommFunction " + std::to_string(function));
  return port == kPort && escapeCommFunctionOk;
}

bool FakePlatform::getCommModemStatus(Handle port, std::uint32_t& status) {
  log("GetCommModemStatus");
  // Each poll costs time, failed ones included, so a loop that waits for a line can reach its time
  // limit without sleeping. The hook below is asked after the step and sees the new time.
  nowUs += modemPollCostUs;
  status = !modemStatusOk ? 0 : modemStatusNow ? modemStatusNow() : modemStatus;
  return port == kPort && modemStatusOk;
}

bool FakePlatform::clearCommError(Handle port, std::uint32_t& errors, win::ComStat& status) {
  log("ClearCommError");
  errors = 0;
  std::memset(&status, 0, sizeof status);
  if (port != kPort || !clearCommErrorOk) return false;
  status.cbInQue = bytesWaitingNow ? bytesWaitingNow() : bytesWaiting;
  // Adds the arrivals already due to the base count: with 2 bytes waiting, 3 due at 100 us and 4
  // at 500, the answer at 200 us is 5.
  for (const Arrival& arrival : incoming)
    if (arrival.atUs <= nowUs) status.cbInQue += static_cast<std::uint32_t>(arrival.bytes.size());
  return true;
}

bool FakePlatform::writeFile(Handle port, const void* bytes, std::uint32_t count,
                             std::uint32_t& written) {
  log("WriteFile " + std::to_string(count));
  written = 0;
  if (port != kPort || !writeFileOk) return false;
  // A short write still returns true, so the caller has to compare the counts: 5 bytes with
  // writeShortBy 2 give 3. The test before the subtraction keeps the unsigned result from
  // wrapping.
  written = count > writeShortBy ? count - writeShortBy : 0;
  writes.emplace_back(static_cast<const char*>(bytes), written);
  // Runs after the bytes are stored, so a hook can queue the device's answer with arrive.
  if (onWrite) onWrite(writes.back());
  return true;
}

void FakePlatform::arrive(std::string bytes, std::uint64_t afterUs) {
  const std::uint64_t at = nowUs + afterUs;
  // Inserting before the first later arrival keeps the queue in time order, and arrivals of the
  // same moment in the order of the calls; purgeComm relies on this.
  auto later = std::find_if(incoming.begin(), incoming.end(),
                            [at](const Arrival& arrival) { return arrival.atUs > at; });
  incoming.insert(later, Arrival{at, std::move(bytes)});
}

bool FakePlatform::purgeComm(Handle port, std::uint32_t flags) {
  log("PurgeComm " + hex(flags));
  if (port != kPort || !purgeCommOk) return false;
  // Drops from the front until an arrival lies in the future, so bytes still on their way survive
  // the purge. The base count in bytesWaiting is not touched.
  if ((flags & win::PURGE_RXCLEAR) != 0)
    while (!incoming.empty() && incoming.front().atUs <= nowUs) incoming.pop_front();
  return true;
}

bool FakePlatform::closeHandle(Handle handle) {
  log("CloseHandle");
  // Counts closes of every handle, so a second close of the port shows here though portOpen stays
  // false.
  ++closes;
  if (handle == kPort) portOpen = false;
  return true;
}

// One record is one movement of a key: a press and its release take two calls, with `down` true
// and then false.
win::InputRecord keyPress(char character, std::uint16_t virtualKey, bool down) {
  win::InputRecord record{};
  record.EventType = 1;  // KEY_EVENT
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  record.Event.KeyEvent.uChar.AsciiChar = character;
  return record;
}

}  // namespace schaltix::testing
