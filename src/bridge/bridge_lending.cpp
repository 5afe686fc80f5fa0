#include <string>

#include "bridge/bridge.h"

namespace schaltix::bridge {

void Bridge::lineOverstayed(const std::string& who, std::int64_t forMs) {
  if (line_ != LineHolder::lent) return;
  line_ = LineHolder::overstayed;
  out_.event("line_lent", 0,
             who + " has held the line for " + std::to_string(forMs / 1000) +
                 " s, longer than a run takes; commands and pulses wait for it");
  publishInfo();
}

}  // namespace schaltix::bridge
