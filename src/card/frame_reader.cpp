#include "card/frame_reader.h"

namespace schaltix {

NextFrame FrameReader::next() {
  char bytes[4];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    if (taken_ >= kMostBytes) return {FrameRead::tooMuch, {}, {}};
    // Only what the frame still lacks: a read that can be filled returns at once everywhere,
    // while Wine lets a larger one run out its whole timeout however much has come.
    const PortRead got = port_.read(bytes + have, sizeof bytes - have, inactivityMs_);
    if (failed(got.error)) return {FrameRead::portFailed, {}, got.error};
    if (got.count == 0) return {FrameRead::silence, {}, {}};
    have += got.count;
    taken_ += got.count;
  }
  return {FrameRead::frame, frameOf(bytes), {}};
}

}  // namespace schaltix
