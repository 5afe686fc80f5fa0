// What goes in and out of the bridge: messages from the broker, publications for it, and the
// card actions the thread that owns the port is asked to run. Plain records; no I/O here.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_action.h"

namespace schaltix::bridge {

// A message as the broker delivered it.
struct Message {
  std::string topic;
  std::string payload;  // bytes as they came: not necessarily text
  bool retained = false;
  std::string responseTopic;    // MQTT 5; empty: no reply asked for
  std::string correlationData;  // MQTT 5; bytes, returned as given
};

struct Publication {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 1;
  std::string correlationData;  // for a reply: the request's, as it came
};

// The card library's actions, as the bridge asks them of the daemon's loop.
using CardAction = card::ActionKind;
using CardRequest = card::ActionRequest;

// The bridge's only source of time: milliseconds from any fixed point, never going back.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() = 0;
};

}  // namespace schaltix::bridge
