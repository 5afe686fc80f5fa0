// A Port and a PortOpener for the tests, over a scripted line in virtual time: bytes that
// arrive at their moment, an onWrite hook that lets a test play the ring, failures with the
// PortError a test chooses, and a hang-up. Nothing touches a real device, and no wait takes
// real time: a read that waits moves the clock to the next arrival or to its deadline.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port.h"

namespace schaltix::testing {

// The one clock of a test, shared by the line and whatever else waits in it.
struct VirtualClock {
  std::uint64_t nowUs = 0;
};

// The line behind the fake ports, owned by the test: it outlives every port opened on it, so
// that a test can look at it after the program has closed its port.
struct FakeLine {
  explicit FakeLine(VirtualClock& clock) : clock(clock) {}

  VirtualClock& clock;

  // What the line brings back. Each arrival lands whole at its time; a read takes what has
  // landed, up to what it asks for.
  struct Arrival {
    std::uint64_t atUs;
    std::string bytes;
  };
  std::deque<Arrival> incoming;                               // in order of time
  void arrive(std::string bytes, std::uint64_t afterUs = 0);  // at now + afterUs
  std::function<void(const std::string& bytes)> onWrite;      // after each write, to answer it

  // Failures: each call fails with its error while the error's status is not ok.
  PortError writeError;
  PortError readError;
  PortError purgeError;
  // From this moment on, the other end has gone: a read gets what had landed before it, then
  // hungUp; a write gets hungUp at once.
  std::optional<std::uint64_t> hangUpAtUs;
  int systemErrorOfHangUp = 5;  // EIO

  // What the port was asked: "read 4 250" (bytes asked, wait in ms), "write 4", "purge",
  // "note a pulse until 20:41:07", "close".
  std::vector<std::string> calls;
  std::vector<std::string> writes;  // each write's bytes
  std::string holdNote;             // the last note set
  bool open = false;                // a port is open on the line now

  bool hungUp() const { return hangUpAtUs && clock.nowUs >= *hangUpAtUs; }
  // For a test that plays an event loop: whether a read would find bytes now, and when the
  // next ones land.
  bool landed() const { return !incoming.empty() && incoming.front().atUs <= clock.nowUs; }
  std::optional<std::uint64_t> nextArrivalUs() const {
    if (incoming.empty()) return std::nullopt;
    return incoming.front().atUs;
  }
  PortError hangUpError() const;
};

class FakePort : public Port {
 public:
  explicit FakePort(FakeLine& line);
  ~FakePort() override;
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) override;
  PortError write(std::string_view bytes) override;
  PortError purgeInput() override;
  PortWaitHandle waitHandle() const override { return 0x5150; }
  void setHoldNote(std::string_view note) override;

 private:
  FakeLine& line_;
};

class FakeOpener : public PortOpener {
 public:
  explicit FakeOpener(FakeLine& line) : line_(line) {}

  struct Open {
    std::string path;
    LineSettings settings;
    std::uint32_t waitMs;
  };
  std::vector<Open> opens;         // every open asked for, in order
  std::deque<PortError> failures;  // the next opens fail with these, one each, in order

  OpenedPort open(std::string_view path, const LineSettings& settings,
                  std::uint32_t waitMs) override;

 private:
  FakeLine& line_;
};

// A failure of the given kind, with the system's code and the call it came from.
PortError portError(PortStatus status, int systemError = 0, std::string call = {});

}  // namespace schaltix::testing
