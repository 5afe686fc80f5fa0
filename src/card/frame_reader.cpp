#include "card/frame_reader.h"

namespace schaltix {

NextFrame FrameReader::next() {
  char bytes[4];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    if (taken_ >= kMostBytes) return {CardStatus::badAnswer, {}};
    // Only what the frame still lacks: a read that can be filled returns at once everywhere,
    // while Wine lets a larger one run out its whole timeout however much has come.
    const ReadCount got = link_.read(bytes + have, sizeof bytes - have);
    if (got.status != kStatusOk) return {CardStatus::portFailed, {}};
    if (got.count == 0) return {CardStatus::noAnswer, {}};
    have += got.count;
    taken_ += got.count;
  }
  return {CardStatus::ok, frameOf(bytes)};
}

}  // namespace schaltix
