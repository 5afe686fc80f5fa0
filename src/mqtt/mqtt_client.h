// A connection to an MQTT broker over libmosquitto: one network thread that connects, keeps
// the connection and hands everything that comes in over to the owner's thread through a
// queue and a descriptor that becomes readable when the queue has something. Nothing here
// knows what the messages mean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace schaltix::mqtt {

struct ClientOptions {
  std::string host = "localhost";
  int port = 1883;
  bool tls = false;
  std::string caFile;  // empty: the system's certificates
  std::string certFile;
  std::string keyFile;
  std::string username;
  std::string password;  // never logged, never shown
  std::string clientId;
  int keepAliveSeconds = 30;
  // Published by the broker when the connection dies without a goodbye; retained, QoS 1.
  std::string willTopic;
  std::string willPayload;
  // Subscribed at every connect, QoS 1; on MQTT 5 without retained messages, without our own
  // messages, and with the retain flag as published.
  std::vector<std::string> subscriptions;
};

struct Incoming {
  enum class Kind {
    message,
    connected,  // subscribed again; `detail`: MQTT 5 or 3.1.1
    lost,       // the connection ended or could not be made; `detail` says why
  };
  Kind kind = Kind::message;
  std::string detail;
  std::string topic;
  std::string payload;
  bool retained = false;
  std::string responseTopic;
  std::string correlationData;
};

enum class ClientStatus { ok, badOptions, noLibrary };

class Client {
 public:
  // Starts the network thread, which connects and reconnects (at most 5 s apart) until the
  // client is destroyed. `error` says why when null is returned.
  static std::unique_ptr<Client> start(const ClientOptions& options, std::string& error);
  virtual ~Client() = default;

  // Readable while take() has something.
  virtual int wakeDescriptor() const = 0;
  virtual std::vector<Incoming> take() = 0;
  // False when the library would not take it (not connected, or too long).
  virtual bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                       const std::string& correlationData) = 0;
  // Waits up to `waitMs` for every publication to be acknowledged, then says goodbye, so that
  // the broker does not publish the will.
  virtual void finish(int waitMs) = 0;
};

}  // namespace schaltix::mqtt
