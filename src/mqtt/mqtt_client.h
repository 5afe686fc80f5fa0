// A connection to an MQTT broker, driven by its owner's poll loop: the owner waits on what
// waitFor() names, then hands the readiness and the time to turn(), and takes what came in
// with take(). The client connects, falls back to 3.1.1 and reconnects by itself, one state
// at a time; nothing here knows what the messages mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace schaltix::mqtt {

enum class Protocol { automatic, v5, v311 };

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
  Protocol protocol = Protocol::automatic;
  // Published by the broker when the connection dies without a goodbye; retained, QoS 1.
  std::string willTopic;
  std::string willPayload;
  // Subscribed at every connect, QoS 1; on MQTT 5 without retained messages, without our own
  // messages, and with the retain flag as published.
  std::vector<std::string> subscriptions;
};

// Where one connection is. A stop is possible in every state.
enum class ConnectionState {
  idle,             // not started
  lookingUp,        // the broker's name is being looked up (and the TCP connect begun)
  connecting,       // TCP
  tlsHandshake,     //
  awaitingConnack,  // CONNECT sent
  subscribing,      // taken in; SUBSCRIBE sent, its SUBACKs not all back
  connected,        // subscribed
  backingOff,       // waiting to try again
  closing,          // saying goodbye
  closed,           // for good
};

const char* stateName(ConnectionState state);

// The broker's timing: the waits between tries, and how long a try may take.
constexpr std::int64_t kFirstBackoffMs = 500;
constexpr std::int64_t kMaxBackoffMs = 5000;
constexpr std::int64_t kAnswerLimitMs = 10000;  // TCP connect to CONNACK, CONNACK to SUBACK
constexpr std::int64_t kLookupLimitMs = 10000;  // the broker's name looked up
// A connection up this long restarts the waits from the first.
constexpr std::int64_t kSteadyMs = 10000;
// Bigger than any message the bridge takes, with its topic; the broker sends nothing larger.
constexpr std::uint32_t kMaxPacketBytes = 64 * 1024;
// Denied subscriptions and publications told, at most.
constexpr std::size_t kMaxDenials = 256;

struct Event {
  enum class Kind {
    message,
    // Every subscription answered (the denied ones follow as their own events), so that
    // what is published from now on reaches us; `detail`: "5" or "3.1.1".
    connected,
    couldNotConnect,     // nothing was up; `detail` says why
    lost,                // a connection that was up ended; `detail` says why
    refused,             // CONNACK said no; `detail`: the broker's reason in words
    fallback,            // 5 would not do; 3.1.1 is tried now; `detail` says why
    subscriptionDenied,  // `topic`: the filter; `detail`: the reason
    publicationDenied,   // `topic`; `detail`: the reason
  };
  Kind kind = Kind::message;
  std::string detail;
  std::string topic;
  std::string payload;
  bool retained = false;
  std::string responseTopic;
  std::string correlationData;
};

// What the owner's poll waits on for the client.
struct ClientWait {
  int socket = -1;  // the broker's, when there is one
  bool write = false;
  int lookup = -1;                       // readable when the name lookup has ended
  std::optional<std::int64_t> deadline;  // turn() is wanted then, ready or not
};

struct ClientReady {
  bool readable = false;
  bool writable = false;
  bool failed = false;  // POLLERR, POLLHUP
  bool lookup = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Begins the first connection.
  virtual void start(std::int64_t nowMs) = 0;
  virtual ConnectionState state() const = 0;
  virtual ClientWait waitFor() const = 0;
  virtual void turn(std::int64_t nowMs, const ClientReady& ready) = 0;
  virtual std::vector<Event> take() = 0;
  // False when it cannot go out now (no connection, or the library would not take it).
  virtual bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                       const std::string& correlationData) = 0;
  // Publications of QoS 1 on this connection that the broker has not acknowledged yet.
  virtual std::size_t waiting() const = 0;
  // Says goodbye once every publication is acknowledged, or at `untilMs`, so that the broker
  // does not publish the will; a name lookup under way is left to end by itself.
  virtual void close(std::int64_t nowMs, std::int64_t untilMs) = 0;
};

// Null, with `error` saying why, when the options cannot be used (a file that cannot be read
// names the file).
std::unique_ptr<Client> makeClient(const ClientOptions& options, std::string& error);

}  // namespace schaltix::mqtt
