// A broker client for the daemon's tests: its state is whatever the test puts it in, what the
// daemon publishes is kept, and what the broker would say is pushed by the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/mqtt_client.h"

namespace schaltix::testing {

class FakeMqttClient : public mqtt::Client {
 public:
  struct Sent {
    std::string topic;
    std::string payload;
    bool retain = false;
  };

  mqtt::ConnectionState current = mqtt::ConnectionState::idle;
  // What start() moves to: a name lookup that never ends, by default.
  mqtt::ConnectionState onStart = mqtt::ConnectionState::lookingUp;
  std::optional<std::int64_t> startedAt;
  std::optional<std::int64_t> closeUntil;
  std::vector<Sent> sent;
  std::vector<mqtt::Event> pending;
  int turns = 0;
  std::size_t unacknowledged = 0;

  // The broker took us in, speaking `protocol`.
  void accept(const std::string& protocol = "5") {
    current = mqtt::ConnectionState::connected;
    mqtt::Event e;
    e.kind = mqtt::Event::Kind::connected;
    e.detail = protocol;
    pending.push_back(std::move(e));
  }
  void tell(mqtt::Event::Kind kind, std::string detail, std::string topic = {}) {
    mqtt::Event e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.topic = std::move(topic);
    pending.push_back(std::move(e));
  }
  void deliver(std::string topic, std::string payload) {
    mqtt::Event e;
    e.topic = std::move(topic);
    e.payload = std::move(payload);
    pending.push_back(std::move(e));
  }
  bool sentOn(const std::string& topic, const std::string& payload) const {
    for (const Sent& s : sent)
      if (s.topic == topic && s.payload == payload) return true;
    return false;
  }

  void start(std::int64_t nowMs) override {
    startedAt = nowMs;
    current = onStart;
  }
  mqtt::ConnectionState state() const override { return current; }
  mqtt::ClientWait waitFor() const override { return {}; }
  std::size_t waiting() const override { return unacknowledged; }
  void turn(std::int64_t, const mqtt::ClientReady&) override { ++turns; }
  std::vector<mqtt::Event> take() override { return std::exchange(pending, {}); }
  bool publish(const std::string& topic, const std::string& payload, int, bool retain,
               const std::string&) override {
    if (current != mqtt::ConnectionState::connected) return false;
    sent.push_back({topic, payload, retain});
    return true;
  }
  // Every publication is acknowledged at once: the goodbye is said in the same call.
  void close(std::int64_t, std::int64_t untilMs) override {
    closeUntil = untilMs;
    current = mqtt::ConnectionState::closed;
  }
};

}  // namespace schaltix::testing
