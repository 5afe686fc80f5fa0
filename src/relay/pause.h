// The exchange's waits. The program makes them in its own way: in slices that a key press on a
// console can cut short.
#pragma once

#include <cstdint>

namespace schaltix {

class Pause {
 public:
  virtual void wait(std::uint32_t ms) = 0;

 protected:
  ~Pause() = default;
};

}  // namespace schaltix
