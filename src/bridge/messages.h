// What goes in and out of the bridge: messages from the broker, publications for it, and the
// card actions the thread that owns the port is asked to run. Plain records; no I/O here.
#pragma once

#include <cstdint>
#include <string>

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

// The card library's actions, one to one.
enum class CardAction {
  setUpRing,
  readRelays,
  setRelays,
  switchOn,
  switchOff,
  toggleOnce,
  pulseOn,
  pulseOff,
  readOptions,
  setOptions,  // `relays` holds the option byte
};

struct CardRequest {
  CardAction action = CardAction::readRelays;
  std::uint8_t card = 0;        // 0: every card (a broadcast), and for the ring's setup
  std::uint8_t relays = 0;      // the relays' bits, or the byte for setRelays
  std::uint32_t timeoutMs = 0;  // the wait for each answer; 0: the bridge's own
};

inline bool operator==(const CardRequest& a, const CardRequest& b) {
  return a.action == b.action && a.card == b.card && a.relays == b.relays &&
         a.timeoutMs == b.timeoutMs;
}

// The bridge's only source of time: milliseconds from any fixed point, never going back.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() = 0;
};

}  // namespace schaltix::bridge
