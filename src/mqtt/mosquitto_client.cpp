// The broker connection over libmosquitto, on its owner's thread. Each connection has a handle
// of its own: when one ends, its handle goes with everything it had not delivered, so that
// nothing of a dead connection is sent again on the next. The only other thread is a short
// one per connection that runs the library's connect call, since that looks the name up and
// may block; the loop sees it end through a pipe and never waits for it, and gives up on it
// after kLookupLimitMs as on a failed connect.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "mqtt/mqtt_client.h"
#include "mqtt/tls_cause.h"

namespace schaltix::mqtt {

const char* stateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::idle:
      return "idle";
    case ConnectionState::lookingUp:
      return "looking up the broker's name";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::tlsHandshake:
      return "in the TLS handshake";
    case ConnectionState::awaitingConnack:
      return "waiting for the broker's answer";
    case ConnectionState::subscribing:
      return "subscribing";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::backingOff:
      return "waiting to try again";
    case ConnectionState::closing:
      return "closing";
    case ConnectionState::closed:
      return "closed";
  }
  return "?";
}

namespace {

// Packets read in one turn at most, before the loop sees its signals and the card again: a
// burst of some hundred commands in one turn, a flood of them in several.
constexpr int kPacketsPerTurn = 256;

// libmosquitto's global state, set up once for the program's life.
bool libraryReady() {
  static const bool ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ready;
}

class MosquittoClient;

// One connection: its handle and, while the connect call runs on its helper thread, what
// that call left. Shared with the helper, so that a connection the loop gives up on is freed
// by whichever of the two lets go last.
struct Connection {
  std::mutex mutex;
  bool connectDone = false;  // under mutex
  int connectRc = MOSQ_ERR_SUCCESS;
  int connectErrno = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  mosquitto* handle = nullptr;
  int protocol = MQTT_PROTOCOL_V5;
  // Set on the loop's thread once the connect call has ended: callbacks before that (only
  // the library's log) stay here.
  MosquittoClient* owner = nullptr;
  TlsFailure tls;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (handle != nullptr) mosquitto_destroy(handle);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }
};

Connection& connectionOf(void* data) { return *static_cast<Connection*>(data); }

struct Properties {
  mosquitto_property* list = nullptr;
  Properties() = default;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  ~Properties() { mosquitto_property_free_all(&list); }
};

bool readable(const std::string& path, std::string& error, const char* what) {
  if (path.empty()) return true;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

class MosquittoClient final : public Client {
 public:
  explicit MosquittoClient(ClientOptions options) : options_(std::move(options)) {}

  ~MosquittoClient() override { letGo(); }

  void start(std::int64_t nowMs) override {
    if (state_ == ConnectionState::idle) begin(nowMs, firstProtocol());
  }

  ConnectionState state() const override { return state_; }

  ClientWait waitFor() const override {
    ClientWait wait;
    switch (state_) {
      case ConnectionState::idle:
      case ConnectionState::closed:
        break;
      case ConnectionState::lookingUp:
        wait.lookup = connection_->wakeRead;
        wait.deadline = lookupByMs_;
        break;
      case ConnectionState::backingOff:
        wait.deadline = retryAtMs_;
        break;
      case ConnectionState::connecting:
        wait.socket = mosquitto_socket(handle());
        wait.write = true;
        wait.deadline = answerByMs_;
        break;
      case ConnectionState::tlsHandshake: {
        // Only what the handshake itself waits for: the CONNECT queued behind it would make
        // the socket look writable for nothing.
        wait.socket = mosquitto_socket(handle());
        const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(handle()));
        wait.write = ssl != nullptr && SSL_want_write(ssl);
        wait.deadline = answerByMs_;
        break;
      }
      case ConnectionState::awaitingConnack:
      case ConnectionState::subscribing:
      case ConnectionState::connected:
      case ConnectionState::closing:
        wait.socket = mosquitto_socket(handle());
        wait.write = mosquitto_want_write(handle());
        wait.deadline = state_ == ConnectionState::awaitingConnack ? answerByMs_ : nextMiscMs_;
        if (state_ == ConnectionState::subscribing)
          wait.deadline = std::min(*wait.deadline, answerByMs_);
        if (state_ == ConnectionState::closing)
          wait.deadline = std::min(*wait.deadline, closeByMs_);
        break;
    }
    if (moreInput_) wait.deadline = 0;
    return wait;
  }

  void turn(std::int64_t nowMs, const ClientReady& ready) override {
    now_ = nowMs;
    switch (state_) {
      case ConnectionState::idle:
      case ConnectionState::closed:
        return;
      case ConnectionState::backingOff:
        if (nowMs >= retryAtMs_) begin(nowMs, firstProtocol());
        return;
      case ConnectionState::lookingUp:
        lookupEnded(nowMs);
        return;
      case ConnectionState::connecting:
        if (ready.writable || ready.failed)
          tcpConnected(nowMs);
        else if (nowMs >= answerByMs_)
          giveUp(nowMs);
        if (state_ != ConnectionState::tlsHandshake && state_ != ConnectionState::awaitingConnack)
          return;
        exchange(nowMs, ClientReady{false, true, false, false});
        return;
      case ConnectionState::tlsHandshake:
      case ConnectionState::awaitingConnack:
      case ConnectionState::subscribing:
      case ConnectionState::connected:
      case ConnectionState::closing:
        exchange(nowMs, ready);
        return;
    }
  }

  std::vector<Event> take() override { return std::exchange(events_, {}); }

  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               const std::string& correlationData) override {
    if (state_ != ConnectionState::connected) return false;
    const bool v5 = connection_->protocol == MQTT_PROTOCOL_V5;
    Properties properties;
    if (!correlationData.empty() && v5 &&
        mosquitto_property_add_binary(
            &properties.list, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
            static_cast<std::uint16_t>(std::min<std::size_t>(correlationData.size(), 65535))) !=
            MOSQ_ERR_SUCCESS)
      return false;
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(handle(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, properties.list);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    // Only MQTT 5's PUBACK says no; its topic is kept for the words until it comes.
    if (qos > 0) unacknowledged_[mid] = v5 && !denied_.count("p" + topic) ? topic : std::string();
    return true;
  }

  std::size_t waiting() const override { return unacknowledged_.size(); }

  void close(std::int64_t nowMs, std::int64_t untilMs) override {
    now_ = nowMs;
    if (state_ == ConnectionState::connected) {
      state_ = ConnectionState::closing;
      closeByMs_ = untilMs;
      closeIfDone(nowMs);
      return;
    }
    if (state_ == ConnectionState::closing) return;
    letGo();
    state_ = ConnectionState::closed;
  }

  // The library's callbacks, on the loop's thread.
  void onConnect(int rc) {
    if (rc != 0) {
      const bool v5 = connection_->protocol == MQTT_PROTOCOL_V5;
      if (v5 && options_.protocol == Protocol::automatic &&
          (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        ending_ = Ending::refusedVersion;
        endWords_ = mosquitto_reason_string(rc);
      } else {
        ending_ = Ending::refused;
        endWords_ = v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
      }
      return;
    }
    // Connected only once the subscriptions are in place: a command published between the
    // CONNACK and the SUBACK would reach nobody, though the bridge would seem to be there.
    state_ = ConnectionState::subscribing;
    acceptedAtMs_ = now_;
    answerByMs_ = now_ + kAnswerLimitMs;
    const bool v5 = connection_->protocol == MQTT_PROTOCOL_V5;
    for (const std::string& filter : options_.subscriptions) {
      int mid = 0;
      const int src =
          v5 ? mosquitto_subscribe_v5(handle(), &mid, filter.c_str(), 1,
                                      MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED |
                                          MQTT_SUB_OPT_SEND_RETAIN_NEVER,
                                      nullptr)
             : mosquitto_subscribe(handle(), &mid, filter.c_str(), 1);
      if (src == MOSQ_ERR_SUCCESS) subscribing_[mid] = filter;
    }
    if (subscribing_.empty()) subscribed();
  }

  void onDisconnect(int rc) {
    // A DISCONNECT from the broker carries its reason; a lost socket carries the library's.
    if (rc >= 0x80 && ending_ == Ending::none) {
      ending_ = Ending::told;
      endWords_ = std::string("the broker disconnected us: ") + mosquitto_reason_string(rc);
    }
  }

  void onSubscribe(int mid, int count, const int* granted) {
    const auto it = subscribing_.find(mid);
    if (it == subscribing_.end()) return;
    const std::string filter = it->second;
    subscribing_.erase(it);
    const bool v5 = connection_->protocol == MQTT_PROTOCOL_V5;
    for (int i = 0; i < count; ++i) {
      if (granted[i] < 0x80) continue;
      if (!remember("s" + filter)) continue;
      Event e;
      e.kind = Event::Kind::subscriptionDenied;
      e.topic = filter;
      e.detail = v5 ? std::string(mosquitto_reason_string(granted[i]))
                    : std::string("the broker refused it");
      heldDenials_.push_back(std::move(e));
    }
    if (state_ == ConnectionState::subscribing && subscribing_.empty()) subscribed();
    if (state_ == ConnectionState::connected)
      for (Event& e : std::exchange(heldDenials_, {})) events_.push_back(std::move(e));
  }

  void onPublish(int mid, int reason) {
    const auto it = unacknowledged_.find(mid);
    if (it == unacknowledged_.end()) return;
    if (reason >= 0x80 && !it->second.empty() && remember("p" + it->second)) {
      Event e;
      e.kind = Event::Kind::publicationDenied;
      e.topic = it->second;
      e.detail = mosquitto_reason_string(reason);
      events_.push_back(std::move(e));
    }
    unacknowledged_.erase(it);
  }

  void onMessage(const mosquitto_message* message, const mosquitto_property* properties) {
    Event e;
    e.topic = message->topic;
    if (message->payloadlen > 0)
      e.payload.assign(static_cast<const char*>(message->payload),
                       static_cast<std::size_t>(message->payloadlen));
    e.retained = message->retain;
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false) != nullptr &&
        responseTopic != nullptr) {
      e.responseTopic = responseTopic;
      std::free(responseTopic);
    }
    void* correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &length, false) != nullptr &&
        correlation != nullptr) {
      e.correlationData.assign(static_cast<const char*>(correlation), length);
      std::free(correlation);
    }
    events_.push_back(std::move(e));
  }

 private:
  // How a connection came to its end, as far as the callbacks told.
  enum class Ending { none, refused, refusedVersion, told };

  mosquitto* handle() const { return connection_->handle; }

  // Whether more has come than the library has read: in TLS's buffer or on the socket.
  bool inputWaiting() const {
    const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(handle()));
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    int bytes = 0;
    return ioctl(mosquitto_socket(handle()), FIONREAD, &bytes) == 0 && bytes > 0;
  }

  void subscribed() {
    state_ = ConnectionState::connected;
    Event e;
    e.kind = Event::Kind::connected;
    e.detail = connection_->protocol == MQTT_PROTOCOL_V5 ? "5" : "3.1.1";
    events_.push_back(std::move(e));
  }

  int firstProtocol() const {
    return options_.protocol == Protocol::v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
  }

  void letGo() {
    // A connect call still running keeps its own hold and frees the connection when it ends.
    connection_.reset();
    subscribing_.clear();
    heldDenials_.clear();
    unacknowledged_.clear();
    moreInput_ = false;
  }

  // True the first time a denial is met. Response topics are the clients' to choose, so the
  // list has a bound; what lies beyond it goes unsaid.
  bool remember(const std::string& denial) {
    if (denied_.size() >= kMaxDenials) return false;
    return denied_.insert(denial).second;
  }

  void say(Event::Kind kind, std::string detail) {
    Event e;
    e.kind = kind;
    e.detail = std::move(detail);
    events_.push_back(std::move(e));
  }

  void backOff(std::int64_t nowMs) {
    letGo();
    state_ = ConnectionState::backingOff;
    retryAtMs_ = nowMs + backoffMs_;
    backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
  }

  void failed(std::int64_t nowMs, std::string why) {
    say(Event::Kind::couldNotConnect, std::move(why));
    backOff(nowMs);
  }

  bool setUp(mosquitto* m, Connection& c, std::string& error) {
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, c.protocol);
    // States and replies are small and each is wanted at once, not with the next one.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_log_callback_set(m, onLog);
    mosquitto_connect_v5_callback_set(
        m, [](mosquitto*, void* d, int rc, int, const mosquitto_property*) {
          if (MosquittoClient* o = connectionOf(d).owner) o->onConnect(rc);
        });
    mosquitto_disconnect_v5_callback_set(
        m, [](mosquitto*, void* d, int rc, const mosquitto_property*) {
          if (MosquittoClient* o = connectionOf(d).owner) o->onDisconnect(rc);
        });
    mosquitto_message_v5_callback_set(
        m, [](mosquitto*, void* d, const mosquitto_message* msg, const mosquitto_property* p) {
          if (MosquittoClient* o = connectionOf(d).owner) o->onMessage(msg, p);
        });
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto*, void* d, int mid, int reason, const mosquitto_property*) {
          if (MosquittoClient* o = connectionOf(d).owner) o->onPublish(mid, reason);
        });
    mosquitto_subscribe_v5_callback_set(m, [](mosquitto*, void* d, int mid, int count,
                                              const int* granted, const mosquitto_property*) {
      if (MosquittoClient* o = connectionOf(d).owner) o->onSubscribe(mid, count, granted);
    });
    if (!options_.username.empty() &&
        mosquitto_username_pw_set(
            m, options_.username.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str()) != MOSQ_ERR_SUCCESS) {
      error = "the user name or password cannot be used";
      return false;
    }
    if (options_.tls) {
      const bool ownCa = !options_.caFile.empty();
      if (!ownCa) mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (ownCa || !options_.certFile.empty()) {
        const int rc = mosquitto_tls_set(
            m, ownCa ? options_.caFile.c_str() : nullptr, ownCa ? nullptr : "/etc/ssl/certs",
            options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
            options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
          error = std::string("TLS: ") + mosquitto_strerror(rc);
          return false;
        }
      }
    }
    if (!options_.willTopic.empty()) {
      const int rc = mosquitto_will_set_v5(m, options_.willTopic.c_str(),
                                           static_cast<int>(options_.willPayload.size()),
                                           options_.willPayload.data(), 1, true, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("the last will: ") + mosquitto_strerror(rc);
        return false;
      }
    }
    if (c.protocol == MQTT_PROTOCOL_V5) {
      // The library's asynchronous connect takes no CONNECT properties, but it sends those a
      // connect with properties left behind; this one stops at its port, before any network.
      Properties properties;
      mosquitto_property_add_int32(&properties.list, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                   kMaxPacketBytes);
      mosquitto_connect_bind_v5(m, options_.host.c_str(), -1, options_.keepAliveSeconds, nullptr,
                                properties.list);
    }
    return true;
  }

 public:
  // Checks what can be checked before the first connection: a handle takes the options.
  bool check(std::string& error) {
    Connection c;
    c.handle =
        mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, &c);
    if (c.handle == nullptr) {
      error = std::string("mosquitto_new: ") + std::strerror(errno);
      return false;
    }
    return setUp(c.handle, c, error);
  }

 private:
  void begin(std::int64_t nowMs, int protocol) {
    letGo();
    auto c = std::make_shared<Connection>();
    c->protocol = protocol;
    ending_ = Ending::none;
    endWords_.clear();
    // A clean start, and with no session expiry the broker keeps nothing for us when we go.
    c->handle = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true,
                              c.get());
    std::string error;
    if (c->handle == nullptr)
      return failed(nowMs, std::string("mosquitto_new: ") + std::strerror(errno));
    if (!setUp(c->handle, *c, error)) return failed(nowMs, error);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
      return failed(nowMs, std::string("pipe: ") + std::strerror(errno));
    c->wakeRead = pipeEnds[0];
    c->wakeWrite = pipeEnds[1];
    connection_ = c;
    state_ = ConnectionState::lookingUp;
    lookupByMs_ = nowMs + kLookupLimitMs;
    try {
      std::thread([c, host = options_.host, port = options_.port,
                   keepAlive = options_.keepAliveSeconds] {
        const int rc =
            mosquitto_connect_bind_async(c->handle, host.c_str(), port, keepAlive, nullptr);
        const int err = errno;
        {
          std::lock_guard<std::mutex> lock(c->mutex);
          c->connectRc = rc;
          c->connectErrno = err;
          c->connectDone = true;
        }
        const char one = 1;
        [[maybe_unused]] const ssize_t n = ::write(c->wakeWrite, &one, 1);
      }).detach();
    } catch (const std::system_error& e) {
      failed(nowMs, std::string("cannot start the connect: ") + e.what());
    }
  }

  void lookupEnded(std::int64_t nowMs) {
    Connection& c = *connection_;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      done = c.connectDone;
    }
    if (!done) {
      // A name service that does not answer is a broker that cannot be reached; the call
      // still running frees its connection when it ends.
      if (nowMs >= lookupByMs_)
        failed(nowMs, std::string("the name ") + options_.host +
                          ": no answer from the name service within " +
                          std::to_string(kLookupLimitMs / 1000) + " s");
      return;
    }
    char drain[8];
    [[maybe_unused]] const ssize_t n = ::read(c.wakeRead, drain, sizeof drain);
    c.owner = this;
    switch (c.connectRc) {
      case MOSQ_ERR_SUCCESS:
        break;
      case MOSQ_ERR_EAI:
        return failed(
            nowMs, std::string("the name ") + options_.host + ": " + gai_strerror(c.connectErrno));
      case MOSQ_ERR_ERRNO:
        return failed(nowMs, std::strerror(c.connectErrno));
      case MOSQ_ERR_TLS:
      case MOSQ_ERR_TLS_HANDSHAKE:
        return failed(nowMs, tlsCause(c.tls, options_.host, options_.caFile));
      default:
        return failed(nowMs, mosquitto_strerror(c.connectRc));
    }
    state_ = ConnectionState::connecting;
    answerByMs_ = nowMs + kAnswerLimitMs;
  }

  void tcpConnected(std::int64_t nowMs) {
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(mosquitto_socket(handle()), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
      err = errno;
    if (err != 0) return failed(nowMs, std::strerror(err));
    // The library's first TLS write may have met the failed connect and taken its error with
    // it; a socket with no peer is one whose connect failed all the same.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(mosquitto_socket(handle()), reinterpret_cast<sockaddr*>(&peer), &peerLength) !=
        0)
      return failed(nowMs, "the connection was refused or could not be made");
    const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(handle()));
    state_ = ssl != nullptr && !SSL_is_init_finished(ssl) ? ConnectionState::tlsHandshake
                                                          : ConnectionState::awaitingConnack;
  }

  void giveUp(std::int64_t nowMs) {
    failed(nowMs, std::string("no answer from the broker within ") +
                      std::to_string(kAnswerLimitMs / 1000) + " s (" + stateName(state_) + ")");
  }

  // Reads and writes what the socket is ready for, and keeps the connection alive.
  void exchange(std::int64_t nowMs, const ClientReady& ready) {
    const ConnectionState before = state_;
    int rc = MOSQ_ERR_SUCCESS;
    moreInput_ = false;
    if (ready.readable || ready.failed) {
      // The library reads a packet or a few a call; everything that has come is read in this
      // turn, so that the bridge sees a burst of commands whole before the card's next action
      // (and sets each card once for them) rather than one command an action. TLS keeps what
      // it decrypted in its own buffer, where the socket does not show it.
      for (int packets = 0; rc == MOSQ_ERR_SUCCESS && connection_; ++packets) {
        errno = 0;
        rc = mosquitto_loop_read(handle(), 1);
        if (rc != MOSQ_ERR_SUCCESS || !inputWaiting()) break;
        if (packets == kPacketsPerTurn) {
          moreInput_ = true;
          break;
        }
      }
    }
    if (rc == MOSQ_ERR_SUCCESS && ending_ == Ending::none && mosquitto_want_write(handle()) &&
        (ready.writable || state_ != before)) {
      errno = 0;
      rc = mosquitto_loop_write(handle(), 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && ending_ == Ending::none &&
        (state_ == ConnectionState::subscribing || state_ == ConnectionState::connected ||
         state_ == ConnectionState::closing) &&
        nowMs >= nextMiscMs_) {
      rc = mosquitto_loop_misc(handle());
      nextMiscMs_ = nowMs + 1000;
    }
    if (rc != MOSQ_ERR_SUCCESS || ending_ != Ending::none) return ended(nowMs, rc, errno);
    if (state_ == ConnectionState::tlsHandshake) {
      const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(handle()));
      // The library takes a socket error in the handshake for "try again": the socket stays
      // ready and nothing moves. A hung-up socket ends the try here.
      if (ready.failed && (ssl == nullptr || !SSL_is_init_finished(ssl)))
        return ended(nowMs, MOSQ_ERR_CONN_LOST, 0);
      if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        state_ = ConnectionState::awaitingConnack;
        if (mosquitto_want_write(handle())) {
          rc = mosquitto_loop_write(handle(), 1);
          if (rc != MOSQ_ERR_SUCCESS) return ended(nowMs, rc, errno);
        }
      }
    }
    if ((state_ == ConnectionState::tlsHandshake || state_ == ConnectionState::awaitingConnack ||
         state_ == ConnectionState::subscribing) &&
        nowMs >= answerByMs_)
      return giveUp(nowMs);
    if (state_ == ConnectionState::closing) closeIfDone(nowMs);
  }

  void closeIfDone(std::int64_t nowMs) {
    if (!unacknowledged_.empty() && nowMs < closeByMs_) return;
    mosquitto_disconnect_v5(handle(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    letGo();
    state_ = ConnectionState::closed;
  }

  // The connection ended: tell why, and go on as its state asks.
  void ended(std::int64_t nowMs, int rc, int err) {
    const ConnectionState was = state_;
    const bool v5 = connection_->protocol == MQTT_PROTOCOL_V5;
    const bool tlsTrouble = !connection_->tls.libraryLines.empty() ||
                            connection_->tls.verifyResult != X509_V_OK || rc == MOSQ_ERR_TLS ||
                            rc == MOSQ_ERR_TLS_HANDSHAKE;
    std::string words;
    if (tlsTrouble)
      words = tlsCause(connection_->tls, options_.host, options_.caFile);
    else if (rc == MOSQ_ERR_CONN_LOST)
      words = "the broker closed the connection";
    else if (rc == MOSQ_ERR_ERRNO)
      words = std::strerror(err);
    else if (rc == MOSQ_ERR_KEEPALIVE)
      words = "the broker stopped answering";
    else if (rc != MOSQ_ERR_SUCCESS)
      words = mosquitto_strerror(rc);
    if (was == ConnectionState::closing) {
      letGo();
      state_ = ConnectionState::closed;
      return;
    }
    switch (ending_) {
      case Ending::refused:
        say(Event::Kind::refused, endWords_);
        return backOff(nowMs);
      case Ending::refusedVersion:
        say(Event::Kind::fallback,
            "the broker refused MQTT 5 (" + endWords_ + "); trying MQTT 3.1.1");
        return begin(nowMs, MQTT_PROTOCOL_V311);
      case Ending::told:
        words = endWords_;
        break;
      case Ending::none:
        break;
    }
    if (was == ConnectionState::connected) {
      // A broker that took us in starts the waits afresh, unless it drops us again at once
      // (one that disconnects on a denied publication would have us back twice a second).
      if (nowMs - acceptedAtMs_ >= kSteadyMs) backoffMs_ = kFirstBackoffMs;
      say(Event::Kind::lost, words);
      return backOff(nowMs);
    }
    // Some brokers that speak only 3.1.1 close the socket on an MQTT 5 CONNECT, unanswered.
    const bool closedUnanswered =
        !tlsTrouble &&
        (rc == MOSQ_ERR_CONN_LOST ||
         (rc == MOSQ_ERR_ERRNO && (err == ECONNRESET || err == EPIPE || err == EPROTO)));
    if (was == ConnectionState::awaitingConnack && v5 && closedUnanswered &&
        options_.protocol == Protocol::automatic) {
      say(Event::Kind::fallback,
          "the broker closed the connection on MQTT 5 without an answer; trying MQTT 3.1.1");
      return begin(nowMs, MQTT_PROTOCOL_V311);
    }
    if (was == ConnectionState::subscribing && !words.empty()) words += " (while subscribing)";
    if (was == ConnectionState::awaitingConnack && closedUnanswered) {
      words = "the broker closed the connection without an answer";
      // A TLS broker that wants a client certificate may close before its alert is read.
      if (options_.tls && options_.certFile.empty())
        words += " (does it demand a client certificate? --cert-file, --key-file)";
    }
    failed(nowMs, words);
  }

  static void onLog(mosquitto* m, void* data, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    Connection& c = connectionOf(data);
    if (c.tls.libraryLines.size() < 16) c.tls.libraryLines.emplace_back(text);
    // The check's result is readable until the library closes the connection, after this.
    if (const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m))) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) c.tls.verifyResult = verify;
    }
  }

  const ClientOptions options_;
  ConnectionState state_ = ConnectionState::idle;
  std::shared_ptr<Connection> connection_;
  Ending ending_ = Ending::none;
  std::string endWords_;
  std::int64_t now_ = 0;
  std::int64_t backoffMs_ = kFirstBackoffMs;
  std::int64_t acceptedAtMs_ = 0;
  std::int64_t retryAtMs_ = 0;
  std::int64_t answerByMs_ = 0;
  std::int64_t nextMiscMs_ = 0;
  std::int64_t closeByMs_ = 0;
  std::int64_t lookupByMs_ = 0;
  bool moreInput_ = false;
  std::vector<Event> events_;
  std::map<int, std::string> subscribing_;     // SUBSCRIBE's mid -> its filter
  std::vector<Event> heldDenials_;             // told after `connected`, not before
  std::map<int, std::string> unacknowledged_;  // PUBLISH's mid -> its topic (MQTT 5)
  std::set<std::string> denied_;               // "s<filter>", "p<topic>": said once
};

}  // namespace

std::unique_ptr<Client> makeClient(const ClientOptions& options, std::string& error) {
  if (!libraryReady()) {
    error = "libmosquitto would not start";
    return nullptr;
  }
  if (options.tls && (!readable(options.caFile, error, "the CA file") ||
                      !readable(options.certFile, error, "the certificate file") ||
                      !readable(options.keyFile, error, "the key file")))
    return nullptr;
  auto client = std::make_unique<MosquittoClient>(options);
  if (!client->check(error)) return nullptr;
  return client;
}

}  // namespace schaltix::mqtt
