// The card's answers come as a stream of bytes that the line hands over in pieces of any
// size; this puts them back into frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port.h"
#include "relay/relay_frame.h"

namespace schaltix::card {

enum class FrameRead {
  frame,       // a whole frame
  silence,     // the line fell silent before a whole frame
  tooMuch,     // more bytes than any ring answers with
  portFailed,  // the port would not read (`error` says why)
};

struct NextFrame {
  FrameRead status = FrameRead::frame;
  RelayFrame frame;
  PortError error;
};

class FrameReader {
 public:
  // The conversation's first byte is waited for `firstWaitMs` (never less than
  // `inactivityMs`); after it, `inactivityMs` of silence ends a wait.
  FrameReader(Port& port, std::uint32_t inactivityMs, std::uint32_t firstWaitMs);
  explicit FrameReader(Port& port, std::uint32_t inactivityMs)
      : FrameReader(port, inactivityMs, inactivityMs) {}

  NextFrame next();

  // How long the first byte took, in ms at most, when it came later than `inactivityMs`;
  // 0 when it came within it or has not come.
  std::uint32_t lateFirstByteMs() const { return lateFirstByteMs_; }

  // Reads and drops what is still coming, until `silenceMs` pass without a byte or as many
  // bytes have come as a ring answers with: the rest of an answer that was cut short.
  PortError drain(std::uint32_t silenceMs);

 private:
  // A ring of 255 cards answers a setup frame with 256 frames; more than that is no card.
  static constexpr std::size_t kMostBytes = 4 * 260;
  // Past the inactivity wait, the first byte is waited for in steps this long, so that the
  // step it came in says how late it was.
  static constexpr std::uint32_t kStepMs = 20;

  PortRead readFirst(char* buffer, std::size_t size);

  Port& port_;
  std::uint32_t inactivityMs_;
  std::uint32_t firstWaitMs_;
  std::uint32_t lateFirstByteMs_ = 0;
  std::size_t taken_ = 0;  // bytes read in all
};

}  // namespace schaltix::card
