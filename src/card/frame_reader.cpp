#include "card/frame_reader.h"

#include <cstring>

namespace schaltix {

NextFrame FrameReader::next() {
  while (end_ - start_ < 4) {
    if (taken_ >= kMostBytes) return {CardStatus::badAnswer, {}};
    // Keep the partial frame at the front, so that a whole frame always fits behind it.
    std::memmove(pending_, pending_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    const ReadCount got = link_.read(pending_ + end_, sizeof pending_ - end_);
    if (got.status != kStatusOk) return {CardStatus::portFailed, {}};
    if (got.count == 0) return {CardStatus::noAnswer, {}};
    end_ += got.count;
    taken_ += got.count;
  }
  const RelayFrame frame = frameOf(pending_ + start_);
  start_ += 4;
  return {CardStatus::ok, frame};
}

}  // namespace schaltix
