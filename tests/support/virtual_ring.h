// The virtual card's ring, played on a fake line in virtual time: each frame the program
// writes goes through the card program's own planner, with its faults and its pacing, and
// what the planner sends back lands at the moment it would reach the computer.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "card_options.h"
#include "fake_port.h"
#include "reply_plan.h"

namespace schaltix::testing {

class VirtualRing {
 public:
  VirtualRing(FakeLine& line, const std::vector<std::string>& options)
      : line_(line), planner_(vcard::parseOptions(options).options) {
    for (const std::uint8_t byte : planner_.staleBytes()) line_.arrive(std::string(1, byte));
    line_.onWrite = [this](const std::string& bytes) { take(bytes); };
  }
  ~VirtualRing() { line_.onWrite = nullptr; }
  VirtualRing(const VirtualRing&) = delete;
  VirtualRing& operator=(const VirtualRing&) = delete;

  const vcard::Chain& chain() const { return planner_.chain(); }

 private:
  void take(const std::string& bytes) {
    pending_ += bytes;
    while (pending_.size() >= 4) {
      vcard::Frame frame{};
      for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(pending_[i]);
      pending_.erase(0, 4);
      const double now = static_cast<double>(line_.clock.nowUs) / 1e6;
      const vcard::ReplyPlan plan = planner_.receive(frame, now);
      for (const vcard::Departure& departure : plan.line) {
        const auto dueUs = static_cast<std::uint64_t>(std::llround(departure.at * 1e6));
        line_.arrive(std::string(1, static_cast<char>(departure.byte)),
                     dueUs > line_.clock.nowUs ? dueUs - line_.clock.nowUs : 0);
      }
    }
  }

  FakeLine& line_;
  vcard::ReplyPlanner planner_;
  std::string pending_;
};

}  // namespace schaltix::testing
