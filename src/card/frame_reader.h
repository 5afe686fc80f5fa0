// The card's answers come as a stream of bytes that the line hands over in pieces of any
// size; this puts them back into frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port.h"
#include "relay/relay_frame.h"

namespace schaltix {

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
  // `inactivityMs` of silence ends a wait.
  FrameReader(Port& port, std::uint32_t inactivityMs) : port_(port), inactivityMs_(inactivityMs) {}

  NextFrame next();

 private:
  // A ring of 255 cards answers a setup frame with 256 frames; more than that is no card.
  static constexpr std::size_t kMostBytes = 4 * 260;

  Port& port_;
  std::uint32_t inactivityMs_;
  std::size_t taken_ = 0;  // bytes read in all
};

}  // namespace schaltix
