// The broker's own part of schaltix-mqtt's benchmark: a client that answers each relay command
// with the retained states a bridge would publish for it (the card's JSON state and the
// relay's ON or OFF), with no card and no line behind it. What the bench measures through it
// is the broker and one libmosquitto client; whatever a bridge takes above this and the
// line's own time is the bridge's.
//
// With HOLD_US it answers only after that long, as a bridge does after the line, so that the
// broker and the clients have gone idle in between as they do for a bridge; it then says how
// long it held each answer on <base>card1/held (microseconds), after the answer, for the
// bench to take off.
//
//   mqtt-echo PORT BASE [HOLD_US]      e.g. mqtt-echo 1883 schaltix/echo/ 5400
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::int64_t nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Echo {
  std::string base;
  std::int64_t holdUs = 0;
  unsigned relays = 0;  // the bits of card 1's relays, as the answers left them
  // The answer held back: its relay and when the command came (0: none).
  int heldRelay = 0;
  std::int64_t cameUs = 0;
};

void publish(mosquitto* m, const std::string& topic, const std::string& payload) {
  mosquitto_publish_v5(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                       1, true, nullptr);
}

void answer(mosquitto* m, Echo& echo) {
  const std::int64_t heldUs = nowUs() - echo.cameUs;
  const int relay = echo.heldRelay;
  const unsigned bit = 1u << (relay - 1);
  std::string on;
  for (int n = 1; n <= 8; ++n)
    if ((echo.relays & (1u << (n - 1))) != 0) on += (on.empty() ? "" : ",") + std::to_string(n);
  publish(m, echo.base + "card1",
          "{\"card\":1,\"relays\":" + std::to_string(echo.relays) + ",\"on\":[" + on + "]}");
  publish(m, echo.base + "card1/relay" + std::to_string(relay),
          (echo.relays & bit) != 0 ? "ON" : "OFF");
  if (echo.holdUs > 0) publish(m, echo.base + "card1/held", std::to_string(heldUs));
  echo.heldRelay = 0;
}

void onMessage(mosquitto* m, void* data, const mosquitto_message* message,
               const mosquitto_property*) {
  Echo& echo = *static_cast<Echo*>(data);
  if (message->retain) return;
  // <base>card1/relay<M>/set
  const std::string topic = message->topic;
  const std::string head = echo.base + "card1/relay";
  if (topic.compare(0, head.size(), head) != 0 || topic.size() != head.size() + 5) return;
  const int relay = topic[head.size()] - '0';
  if (relay < 1 || relay > 8) return;
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  const unsigned bit = 1u << (relay - 1);
  if (payload == "ON")
    echo.relays |= bit;
  else if (payload == "OFF")
    echo.relays &= ~bit;
  else if (payload == "TOGGLE")
    echo.relays ^= bit;
  else
    return;
  echo.heldRelay = relay;
  echo.cameUs = nowUs();
  if (echo.holdUs == 0) answer(m, echo);
}

void onConnect(mosquitto* m, void* data, int rc, int, const mosquitto_property*) {
  if (rc != 0) {
    std::fprintf(stderr, "mqtt-echo: refused: %s\n", mosquitto_reason_string(rc));
    std::exit(1);
  }
  Echo& echo = *static_cast<Echo*>(data);
  mosquitto_subscribe_v5(m, nullptr, (echo.base + "+/+/set").c_str(), 1,
                         MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
  for (int n = 1; n <= 8; ++n) publish(m, echo.base + "card1/relay" + std::to_string(n), "OFF");
  publish(m, echo.base + "card1", "{\"card\":1,\"relays\":0,\"on\":[]}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: mqtt-echo PORT BASE [HOLD_US]\n");
    return 2;
  }
  Echo echo;
  echo.base = argv[2];
  if (argc == 4) echo.holdUs = std::atoll(argv[3]);
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(("bench-echo-" + echo.base).c_str(), true, &echo);
  if (m == nullptr) return 1;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(m, onConnect);
  mosquitto_message_v5_callback_set(m, onMessage);
  if (mosquitto_connect(m, "127.0.0.1", std::atoi(argv[1]), 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt-echo: could not connect\n");
    return 1;
  }
  // Runs until the bench ends it with SIGTERM.
  int rc = MOSQ_ERR_SUCCESS;
  if (echo.holdUs == 0) {
    rc = mosquitto_loop_forever(m, -1, 1);
  } else {
    while (rc == MOSQ_ERR_SUCCESS) {
      int waitMs = 1000;
      if (echo.heldRelay != 0) {
        const std::int64_t left = echo.cameUs + echo.holdUs - nowUs();
        if (left <= 0) {
          answer(m, echo);
          continue;
        }
        waitMs = static_cast<int>(left / 1000);  // the last part of a millisecond: at once
      }
      rc = mosquitto_loop(m, waitMs, 1);
    }
  }
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
