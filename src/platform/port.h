// A serial port as the card library and the programs above it see it: settings in, bytes in
// and out, and every failure as a status with the system's own error code beside it. Each
// binding (POSIX, Win32, the tests' fake) turns the settings into termios or a DCB itself;
// nothing here knows either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace schaltix {

// How the system names its serial devices: "COM2" and "\\.\NAME", or paths such as /dev/ttyS1.
enum class DeviceNaming { windows, posix };

enum class LineParity { none, even, odd, mark, space };
enum class LineStopBits { one, two };

struct LineSettings {
  std::uint32_t baud = 19200;
  std::uint8_t dataBits = 8;
  LineParity parity = LineParity::none;
  LineStopBits stopBits = LineStopBits::one;
};

enum class PortStatus {
  ok,
  // Why an open failed.
  badName,       // the name can name no device here; nothing was tried
  notFound,      // no such device, or no hardware behind it
  accessDenied,  // the user may not open it
  busy,          // another program holds it
  notSerial,     // not a serial line: a file, another kind of device, a terminal in use
  setupFailed,   // opened, but the line settings would not take
  // Why a read or write failed on an open port.
  hungUp,    // the other end has gone: EOF, EIO, POLLHUP, a device removed
  ioFailed,  // any other failure of the system call
};

// Where the cause came from, for messages that say what to do about it. Each binding fills in
// what it can learn; the rest stays empty.
struct PortError {
  PortStatus status = PortStatus::ok;
  int systemError = 0;     // errno, or GetLastError, taken at the call that failed
  std::string call;        // that call, such as "open" or "TIOCEXCL"
  std::string group;       // accessDenied: the group that owns the device
  std::string owner;       // accessDenied: the user that owns it
  std::uint32_t mode = 0;  // accessDenied: its permission bits (0640), when they were seen
  std::string holder;      // busy: who holds it, such as "pid 4711 (minicom)", when known
  std::string note;        // busy, held by a run of ours: its hold note ("a pulse until 20:41:07")
  std::string reason;      // notSerial: why, such as "the controlling terminal of session 812"
  std::vector<std::string> present;  // notFound: the serial devices there are, by-id first
};

inline bool failed(const PortError& error) { return error.status != PortStatus::ok; }

struct PortRead {
  PortError error;        // ok, hungUp or ioFailed
  std::size_t count = 0;  // 0 with ok: nothing came before the wait ran out
};

// What an event loop waits on for the port to become readable or to hang up: the descriptor on
// POSIX, the handle (as an integer) on Windows.
using PortWaitHandle = std::intptr_t;

// An open port, owned by one thread at a time. Closing it (destroying it) lets go of every lock
// and hold the open took.
class Port {
 public:
  virtual ~Port() = default;

  // Into `buffer`, at most `size` bytes. Returns as soon as anything has come, or after `waitMs`
  // with nothing.
  virtual PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) = 0;
  // All of `bytes`, or a failure (a short write is ioFailed).
  virtual PortError write(std::string_view bytes) = 0;
  // Drops whatever has come in and not been read.
  virtual PortError purgeInput() = 0;
  virtual PortWaitHandle waitHandle() const = 0;
  // Readable while another run waits for this port, for a holder that lets it go to those
  // who wait (the MQTT bridge); -1 where waiters cannot be seen.
  virtual PortWaitHandle waiterHandle() const { return -1; }
  // Once it is readable: takes what came, and says whether it was a knock by a process that
  // may open the device itself (anyone else's does not count). Where waiters cannot be seen,
  // nothing comes but what a test hands in, which counts.
  virtual bool takeKnocks() { return true; }
  // A holder whose turn's name was a stranger's when it opened tries for it again, so that
  // waiters can be seen once the stranger has gone; true when it holds the name now.
  virtual bool retakeTurn() { return true; }
  // What another run that wants this port is told while it waits, such as "a pulse until
  // 20:41:07"; empty for nothing in particular. It reaches them in PortError::note. The POSIX
  // binding tells runs on the same machine; on Windows nothing carries it.
  virtual void setHoldNote(std::string_view note) = 0;

  // How long the far end of the line has been seen to take before it starts to answer, in ms,
  // when that was longer than a silent line is waited for; 0 while nothing says so. Whoever
  // talks on the line measures and reads it; it stays with the open port, so that every later
  // conversation on it allows for it, whichever program holds the port.
  std::uint32_t answerDelayMs() const { return answerDelayMs_; }
  void setAnswerDelayMs(std::uint32_t ms) { answerDelayMs_ = ms; }

 private:
  std::uint32_t answerDelayMs_ = 0;
};

struct OpenedPort {
  std::unique_ptr<Port> port;  // null when the open failed
  PortError error;
};

// Opens ports by path ("/dev/ttyUSB0", "COM3", "\\.\COM12"). Only a serial line that nobody
// else holds and that is nobody's terminal is ever opened. Runs of our programs that want the
// same port queue in their order; `waitMs` is how long this one waits for those ahead of it
// (and, on Windows, for another program to let go) before it gives up with busy.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual OpenedPort open(std::string_view path, const LineSettings& settings,
                          std::uint32_t waitMs) = 0;
};

}  // namespace schaltix
