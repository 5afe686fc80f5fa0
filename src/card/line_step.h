// What a card machine asks of whoever drives it on a port: drop stale input, write a frame,
// read at most so many bytes until a moment, or nothing more (it has its result). The driver
// does the one call, then tells the machine what came of it and what time it is: a program
// that waits on nothing else blocks in the read, an event loop waits on the port with the
// deadline among its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace schaltix::card {

enum class Need { purge, write, read, finished };

struct LineStep {
  Need need = Need::finished;
  std::array<char, 4> frame{};  // write: the frame's bytes
  std::size_t atMost = 0;       // read: no more than this, as the rest is not this read's
  std::int64_t deadlineMs = 0;  // read: on the driver's clock, when a silent line ends the wait
};

inline std::string_view frameText(const LineStep& step) {
  return std::string_view(step.frame.data(), step.frame.size());
}

}  // namespace schaltix::card
