#include "card/frame_reader.h"

#include <algorithm>

namespace schaltix::card {

FrameReader::FrameReader(Port& port, std::uint32_t inactivityMs, std::uint32_t firstWaitMs)
    : port_(port), inactivityMs_(inactivityMs), firstWaitMs_(std::max(firstWaitMs, inactivityMs)) {}

// The first wait starts as any other; only a line still silent then is waited for in steps.
PortRead FrameReader::readFirst(char* buffer, std::size_t size) {
  std::uint32_t waited = 0;
  std::uint32_t step = inactivityMs_;
  for (;;) {
    const PortRead got = port_.read(buffer, size, step);
    waited += step;
    if (failed(got.error) || got.count > 0) {
      if (waited > inactivityMs_) lateFirstByteMs_ = waited;
      return got;
    }
    if (waited >= firstWaitMs_) return got;
    step = std::min(kStepMs, firstWaitMs_ - waited);
  }
}

NextFrame FrameReader::next() {
  char bytes[4];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    if (taken_ >= kMostBytes) return {FrameRead::tooMuch, {}, {}};
    // Only what the frame still lacks: a read that can be filled returns at once everywhere,
    // while Wine lets a larger one run out its whole timeout however much has come.
    const PortRead got = taken_ == 0 ? readFirst(bytes + have, sizeof bytes - have)
                                     : port_.read(bytes + have, sizeof bytes - have, inactivityMs_);
    if (failed(got.error)) return {FrameRead::portFailed, {}, got.error};
    if (got.count == 0) return {FrameRead::silence, {}, {}};
    have += got.count;
    taken_ += got.count;
  }
  return {FrameRead::frame, frameOf(bytes), {}};
}

PortError FrameReader::drain(std::uint32_t silenceMs) {
  // A byte at a time, for the reason above: what is left may be any number of bytes.
  for (std::size_t dropped = 0; dropped < kMostBytes; ++dropped) {
    char byte;
    const PortRead got = port_.read(&byte, 1, silenceMs);
    if (failed(got.error)) return got.error;
    if (got.count == 0) break;
  }
  return {};
}

}  // namespace schaltix::card
