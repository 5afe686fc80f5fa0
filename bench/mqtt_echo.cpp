// The broker's own part of schaltix-mqtt's benchmark: a client that answers each relay command
// with the retained states a bridge would publish for it (the card's JSON state and the
// relay's ON or OFF), at once, with no card and no line behind it. What the bench measures
// through it is the broker and one libmosquitto client; whatever a bridge takes above this
// and the line's own time is the bridge's.
//
//   mqtt-echo PORT BASE      e.g. mqtt-echo 1883 schaltix/echo/
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Echo {
  std::string base;
  unsigned relays = 0;  // the bits of card 1's relays, as the answers left them
};

void publish(mosquitto* m, const std::string& topic, const std::string& payload) {
  mosquitto_publish_v5(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                       1, true, nullptr);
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
  std::string on;
  for (int n = 1; n <= 8; ++n)
    if ((echo.relays & (1u << (n - 1))) != 0) on += (on.empty() ? "" : ",") + std::to_string(n);
  publish(m, echo.base + "card1",
          "{\"card\":1,\"relays\":" + std::to_string(echo.relays) + ",\"on\":[" + on + "]}");
  publish(m, echo.base + "card1/relay" + std::to_string(relay),
          (echo.relays & bit) != 0 ? "ON" : "OFF");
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: mqtt-echo PORT BASE\n");
    return 2;
  }
  Echo echo;
  echo.base = argv[2];
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bench-echo", true, &echo);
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
  const int rc = mosquitto_loop_forever(m, -1, 1);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
