// The card's answers come as a stream of bytes that the line hands over in pieces of any
// size; this puts them back into frames.
#pragma once

#include <cstddef>

#include "card/card_client.h"
#include "relay/relay_frame.h"
#include "serial/serial_link.h"

namespace schaltix {

struct NextFrame {
  CardStatus status = CardStatus::ok;  // noAnswer: the line fell silent before a whole frame
  RelayFrame frame;
};

class FrameReader {
 public:
  // The link's read timeout is the inactivity that ends a wait.
  explicit FrameReader(SerialLink& link) : link_(link) {}

  NextFrame next();

 private:
  // A ring of 255 cards answers a setup frame with 256 frames; more than that is no card.
  static constexpr std::size_t kMostBytes = 4 * 260;

  SerialLink& link_;
  char pending_[64] = {};
  std::size_t start_ = 0, end_ = 0;  // the bytes of pending_ not yet made into a frame
  std::size_t taken_ = 0;            // bytes read in all
};

}  // namespace schaltix
