// An open serial port, owned by one caller from open to close.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "serial/device_spec.h"
#include "serial/millisecond_clock.h"
#include "serial/port_handle.h"

namespace schaltix {

// Status numbers of the serial operations.
constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;      // malformed text, irq, a setup step or line wait
constexpr int kStatusOpenFailed = 2;  // the device could not be opened
constexpr int kStatusWriteFailed = 3;
constexpr int kStatusQueryFailed = 8;  // the port would not report its settings

struct WaitingCount {
  int status = 0;
  std::uint64_t count = 0;
};

class SerialLink;

// The links a program still has open, so that its exit step can close them. The program owns
// it; a link on it takes itself off when it closes.
class OpenLinks {
 public:
  void closeAll();

 private:
  friend class SerialLink;
  SerialLink* first_ = nullptr;
};

class SerialLink {
 public:
  // On no list, with a clock of its own for the line waits.
  SerialLink() = default;
  // The program's clock, whose source is chosen once for all its links, and its list.
  SerialLink(MillisecondClock& clock, OpenLinks& openLinks)
      : clock_(&clock), openLinks_(&openLinks) {}
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  ~SerialLink();  // closes the port if it is still open

  // Opens and configures the port that the port text (parsed first) or the settings
  // name. A link still open is closed first; a failed open leaves the link closed.
  int open(Platform& platform, std::string_view spec);
  int open(Platform& platform, const PortSettings& settings);
  int write(std::string_view bytes);
  WaitingCount waitingCount();
  // Drops whatever has come in so far, so that only what follows counts.
  int purgeInput();
  int close();
  bool isOpen() const { return port_.isOpen(); }

 private:
  PortHandle port_;
  PortSettings settings_;
  MillisecondClock ownClock_;
  MillisecondClock* clock_ = &ownClock_;
  OpenLinks* openLinks_ = nullptr;
  SerialLink* nextOpen_ = nullptr;  // on openLinks_, while open
};

}  // namespace schaltix
