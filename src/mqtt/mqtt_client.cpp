/*
 * Keeps an MQTT connection on a network thread of its own and hands what happens there to the
 * owner through a queue and an eventfd. start() makes the handle, and setUp() configures it and
 * launches run(), which connects and stays in libmosquitto's loop. The callbacks turn connects,
 * losses and messages into Incoming entries for push(); the owner polls wakeDescriptor() and calls
 * take(). Publications go straight from the owner's thread into the library, and ids above QoS 0
 * are kept until acknowledged so that finish() can wait for them.
 */
#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace schaltix::mqtt {

namespace {

// libmosquitto's global state, set up once for the program's life.
bool libraryReady() {
  static const bool ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ready;
}

struct MosquittoDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// Owns a property list for the length of one call, so that an early return frees it too. Copying
// is barred because two owners would free the same list twice.
struct Properties {
  mosquitto_property* list = nullptr;
  Properties() = default;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  ~Properties() { mosquitto_property_free_all(&list); }
};

class MosquittoClient : public Client {
 public:
  MosquittoClient(const ClientOptions& options, int wake, mosquitto* handle)
      : options_(options), wake_(wake), handle_(handle) {}

  // The thread goes first: its callbacks use the handle and write to the eventfd, so both must
  // outlive it.
  ~MosquittoClient() override {
    stopThread();
    handle_.reset();
    close(wake_);
  }

  bool setUp(std::string& error) {
    mosquitto* m = handle_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The loop runs on our own thread while publish() is called from the owner's, so the library
    // must be told to expect both.
    mosquitto_threaded_set(m, true);
    // States and replies are small and each is wanted at once, not with the next one.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // The library's own reconnects after a lost connection: 1 s, doubling, at most 5 s.
    mosquitto_reconnect_delay_set(m, 1, 5, true);
    mosquitto_user_data_set(m, this);
    mosquitto_connect_v5_callback_set(m, onConnect);
    mosquitto_disconnect_v5_callback_set(m, onDisconnect);
    mosquitto_message_v5_callback_set(m, onMessage);
    mosquitto_publish_v5_callback_set(m, onPublish);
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
      // The library wants a CA file or directory even when only a client certificate is to be set.
      // With certFile given and caFile empty it therefore gets null and /etc/ssl/certs; with
      // neither, the option above is enough.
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
    // Last, because run() and the callbacks use everything set above. After an earlier failure
    // there is no thread, and stopThread() returns at once.
    thread_ = std::thread([this] { run(); });
    return true;
  }

  int wakeDescriptor() const override { return wake_; }

  // Empties the eventfd before the queue. An entry pushed in between is taken now and leaves the
  // descriptor readable, so the next call may return nothing; in the opposite order its wake-up
  // would be swallowed and the entry left lying.
  std::vector<Incoming> take() override {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(queue_, {});
  }

  // Correlation data exists in MQTT 5 alone and is dropped on a 3.1.1 connection. Its length field
  // has 16 bits, so of 70000 bytes the first 65535 are sent.
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               const std::string& correlationData) override {
    Properties properties;
    if (!correlationData.empty() && protocol_ == MQTT_PROTOCOL_V5 &&
        mosquitto_property_add_binary(
            &properties.list, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
            static_cast<std::uint16_t>(std::min<std::size_t>(correlationData.size(), 65535))) !=
            MOSQ_ERR_SUCCESS)
      return false;
    int mid = 0;
    // Held across the library call: an acknowledgement that arrives at once makes onPublish() wait
    // until the id is in the set. Otherwise it would erase too early, and the id would stay and
    // keep finish() waiting.
    std::lock_guard<std::mutex> lock(publishMutex_);
    const int rc =
        mosquitto_publish_v5(handle_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, properties.list);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (qos > 0) unacknowledged_.insert(mid);
    return true;
  }

  // Waits at most waitMs for the acknowledgements. A connection that is down ends the wait at
  // once, since none can arrive on it; then the thread is stopped.
  void finish(int waitMs) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    {
      std::unique_lock<std::mutex> lock(publishMutex_);
      acknowledged_.wait_until(lock, until, [this] { return unacknowledged_.empty() || !up_; });
    }
    stopThread();
  }

 private:
  void push(Incoming incoming) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(incoming));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }

  void lost(const std::string& why) {
    Incoming incoming;
    incoming.kind = Incoming::Kind::lost;
    incoming.detail = why;
    push(std::move(incoming));
  }

  // The network thread: connects, and lets the library keep the connection; when the library
  // gives up (a name that does not resolve, a TLS failure), tries again itself.
  void run() {
    // While no try is accepted the waits run 500, 1000, 2000, 4000 and then 5000 ms.
    int backoffMs = 500;
    while (!stopping_) {
      accepted_ = false;
      refused_ = false;
      // Without waiting for the connection: a stop must not hang on a broker that never
      // answers.
      int rc = mosquitto_connect_bind_async(handle_.get(), options_.host.c_str(), options_.port,
                                            options_.keepAliveSeconds, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_forever(handle_.get(), 1000, 1);
        if (stopping_) break;
      }
      // Only a broker that took us in starts the waits from the beginning again.
      if (accepted_) backoffMs = 500;
      // A refusal has been told already, with its reason.
      if (!refused_)
        lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
      // stopThread() sets the flag under this same mutex, so a stop cannot slip in between the
      // check of the predicate and the sleep, which would cost a whole wait.
      std::unique_lock<std::mutex> lock(stopMutex_);
      stopWake_.wait_for(lock, std::chrono::milliseconds(backoffMs),
                         [this] { return stopping_.load(); });
      backoffMs = std::min(backoffMs * 2, 5000);
    }
  }

  void stopThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      stopping_ = true;
    }
    stopWake_.notify_all();
    // Makes mosquitto_loop_forever return and says goodbye, so that the broker discards the will.
    // The join must not run on the network thread, so callbacks may not call this method.
    mosquitto_disconnect_v5(handle_.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    thread_.join();
  }

  static MosquittoClient& self(void* data) { return *static_cast<MosquittoClient*>(data); }

  static void onConnect(mosquitto* m, void* data, int rc, int, const mosquitto_property*) {
    MosquittoClient& c = self(data);
    if (rc != 0) {
      // A broker that speaks 3.1.1 only is asked again in its language.
      if (c.protocol_ == MQTT_PROTOCOL_V5 &&
          (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        // The handle uses this from its next CONNECT on; protocol_ keeps the choice for publish()
        // and later connects, and there is no way back to 5.
        c.protocol_ = MQTT_PROTOCOL_V311;
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      }
      c.refused_ = true;
      c.lost(std::string("the broker refused: ") + (c.protocol_ == MQTT_PROTOCOL_V5
                                                        ? mosquitto_reason_string(rc)
                                                        : mosquitto_connack_string(rc)));
      return;
    }
    const bool v5 = c.protocol_ == MQTT_PROTOCOL_V5;
    // Repeated at every connect, as a clean start leaves the broker with no memory of earlier
    // filters.
    for (const std::string& filter : c.options_.subscriptions) {
      if (v5) {
        mosquitto_subscribe_v5(m, nullptr, filter.c_str(), 1,
                               MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED |
                                   MQTT_SUB_OPT_SEND_RETAIN_NEVER,
                               nullptr);
      } else {
        // 3.1.1 has no such options: retained messages and our own publications can come in here
        // too.
        mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
      }
    }
    c.accepted_ = true;
    {
      std::lock_guard<std::mutex> lock(c.publishMutex_);
      c.up_ = true;
    }
    Incoming incoming;
    incoming.kind = Incoming::Kind::connected;
    incoming.detail = v5 ? "MQTT 5" : "MQTT 3.1.1";
    c.push(std::move(incoming));
  }

  static void onDisconnect(mosquitto*, void* data, int rc, const mosquitto_property*) {
    MosquittoClient& c = self(data);
    {
      std::lock_guard<std::mutex> lock(c.publishMutex_);
      c.up_ = false;
      // With a clean start nothing of the old connection is sent again.
      c.unacknowledged_.clear();
    }
    c.acknowledged_.notify_all();
    // Silent when we hung up ourselves, or when onConnect() has already pushed the refusal.
    if (!c.stopping_ && !c.refused_)
      c.lost(rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ? "the connection was lost"
                                                              : mosquitto_strerror(rc));
  }

  static void onPublish(mosquitto*, void* data, int mid, int, const mosquitto_property*) {
    MosquittoClient& c = self(data);
    {
      std::lock_guard<std::mutex> lock(c.publishMutex_);
      // The callback comes for QoS 0 as well; such an id is not in the set, and erasing it does
      // nothing.
      c.unacknowledged_.erase(mid);
    }
    c.acknowledged_.notify_all();
  }

  // Copies everything, because the message and its properties belong to the library. The two
  // property readers allocate their results, which have to be freed here. On 3.1.1 there are no
  // properties, and both fields stay empty.
  static void onMessage(mosquitto*, void* data, const mosquitto_message* message,
                        const mosquitto_property* properties) {
    Incoming incoming;
    incoming.topic = message->topic;
    if (message->payloadlen > 0)
      incoming.payload.assign(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    incoming.retained = message->retain;
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false) != nullptr &&
        responseTopic != nullptr) {
      incoming.responseTopic = responseTopic;
      std::free(responseTopic);
    }
    void* correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &length, false) != nullptr &&
        correlation != nullptr) {
      incoming.correlationData.assign(static_cast<const char*>(correlation), length);
      std::free(correlation);
    }
    self(data).push(std::move(incoming));
  }

  const ClientOptions options_;
  const int wake_;
  std::unique_ptr<mosquitto, MosquittoDeleter> handle_;
  std::atomic<int> protocol_{MQTT_PROTOCOL_V5};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepted_{false};  // this connection's CONNACK said yes
  std::atomic<bool> refused_{false};   // it said no
  std::mutex stopMutex_;
  std::condition_variable stopWake_;

  std::mutex mutex_;
  std::vector<Incoming> queue_;

  // Guards unacknowledged_ and up_, the two things finish() waits on. Being separate from mutex_,
  // it does not hold up take() while a publication is handed to the library.
  std::mutex publishMutex_;
  std::condition_variable acknowledged_;
  std::set<int> unacknowledged_;
  bool up_ = false;
};

}  // namespace

std::unique_ptr<Client> Client::start(const ClientOptions& options, std::string& error) {
  if (!libraryReady()) {
    error = "libmosquitto would not start";
    return nullptr;
  }
  // Non-blocking, so that take() returns when nothing is pending instead of hanging in read().
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // A clean start, and with no session expiry the broker keeps nothing for us when we go.
  mosquitto* handle =
      mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, nullptr);
  if (handle == nullptr) {
    close(wake);
    error = std::string("mosquitto_new: ") + std::strerror(errno);
    return nullptr;
  }
  // From here the client owns the descriptor and the handle, so a failed setUp() releases both
  // through the destructor; before this point wake is closed by hand.
  auto client = std::make_unique<MosquittoClient>(options, wake, handle);
  if (!client->setUp(error)) return nullptr;
  return client;
}

}  // namespace schaltix::mqtt
