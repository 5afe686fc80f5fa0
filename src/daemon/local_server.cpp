#include "daemon/local_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <utility>

#include "local/local_protocol.h"
#include "local/local_socket.h"
#include "platform/posix/monotonic_time.h"

namespace schaltix::daemon {

namespace {

// More waiting programs than this are turned away at once: they find the request not done.
constexpr std::size_t kMaxConnections = 128;

local::Fate wireFate(bridge::LocalFate fate) {
  switch (fate) {
    case bridge::LocalFate::done:
      return local::Fate::done;
    case bridge::LocalFate::notDone:
      return local::Fate::notDone;
    case bridge::LocalFate::unknown:
      return local::Fate::unknown;
  }
  return local::Fate::unknown;
}

std::string userNameOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return "user " + std::to_string(uid);
  return found->pw_name;
}

std::string groupNameOf(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

}  // namespace

std::unique_ptr<LocalServer> LocalServer::listen(dev_t device, const std::string& devicePath,
                                                 std::string bridgeId, std::string& error,
                                                 std::int64_t idleLimitMs) {
  const int fd = local::listenFor(device);
  if (fd < 0) {
    const int why = errno;
    error = "cannot listen as " + local::socketName(device) + ": " + std::strerror(why);
    errno = why;
    return nullptr;
  }
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) {
    error = std::string("cannot make a timer: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<LocalServer>(
      new LocalServer(fd, timer, device, devicePath, std::move(bridgeId), idleLimitMs));
}

LocalServer::LocalServer(int listening, int timer, dev_t device, std::string devicePath,
                         std::string bridgeId, std::int64_t idleLimitMs)
    : listening_(listening),
      timer_(timer),
      idleLimitMs_(idleLimitMs),
      device_(device),
      devicePath_(std::move(devicePath)),
      bridgeId_(std::move(bridgeId)) {}

LocalServer::~LocalServer() {
  for (const auto& [fd, connection] : connections_) ::close(fd);
  ::close(timer_);
  ::close(listening_);
}

std::vector<int> LocalServer::descriptors() const {
  std::vector<int> fds{listening_, timer_};
  for (const auto& [fd, connection] : connections_) fds.push_back(fd);
  return fds;
}

void LocalServer::onReadable(int fd) {
  if (fd == listening_) {
    accept();
  } else if (fd == timer_) {
    std::uint64_t expirations = 0;
    if (::read(timer_, &expirations, sizeof expirations) < 0) {
      // EAGAIN: set again before it was read; the connections' times still say what is due.
    }
    closeIdle();
  } else if (const auto it = connections_.find(fd); it != connections_.end()) {
    read(it->second);
  }
  armTimer();
}

// Exactly who could open the device may ask: its owner, group and mode as they are now,
// against the asker's ids and groups as they were when it connected.
bool LocalServer::mayAsk(const local::Peer& peer) const {
  struct stat device {};
  return ::stat(devicePath_.c_str(), &device) == 0 &&
         local::mayOpen(peer, {device.st_uid, device.st_gid, device.st_mode});
}

// Said before anything of the peer is read, as an open of the device would have been refused;
// the request's id is not known yet, and schaltixctl takes the first answer as its own.
void LocalServer::refuse(int fd) const {
  local::Answer answer;
  answer.fate = local::Fate::notDone;
  answer.refusal.status = PortStatus::accessDenied;
  answer.refusal.call = "open";
  answer.refusal.systemError = EACCES;
  struct stat device {};
  if (::stat(devicePath_.c_str(), &device) == 0) {
    answer.refusal.group = groupNameOf(device.st_gid);
    answer.refusal.owner = userNameOf(device.st_uid);
    answer.refusal.mode = device.st_mode & 07777;
  }
  // A peer that does not read is not waited for: the socket is not blocking.
  const std::string bytes = local::encode(answer);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void LocalServer::accept() {
  for (;;) {
    const int fd = accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: all taken; anything else: the next poll tries again
    const std::optional<local::Peer> peer = local::peerOf(fd);
    if (!peer || connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    if (!mayAsk(*peer)) {
      refuse(fd);
      ::close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.peer = *peer;
    connection.idleUntilMs = monotonicMs() + idleLimitMs_;
    connections_.emplace(fd, std::move(connection));
  }
}

void LocalServer::closeIdle() {
  const std::int64_t now = monotonicMs();
  std::vector<int> idle;
  for (const auto& [fd, connection] : connections_)
    if (connection.state == State::waiting && connection.idleUntilMs <= now) idle.push_back(fd);
  for (const int fd : idle) close(fd);
}

void LocalServer::armTimer() {
  std::optional<std::int64_t> soonest;
  for (const auto& [fd, connection] : connections_)
    if (connection.state == State::waiting && (!soonest || connection.idleUntilMs < *soonest))
      soonest = connection.idleUntilMs;
  itimerspec when{};
  if (soonest) {
    // 0 would disarm it: a time already passed is due in a millisecond.
    const std::int64_t at = std::max<std::int64_t>(*soonest, 1);
    when.it_value.tv_sec = static_cast<time_t>(at / 1000);
    when.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void LocalServer::read(Connection& connection) {
  char chunk[512];
  const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // The asker has gone: whatever of its request still waits is dropped, a pulse ends now.
    if (connection.state != State::waiting) cancels_.push_back(connection.token);
    close(connection.fd);
    return;
  }
  if (connection.state == State::spoilt) return;
  connection.input.append(chunk, static_cast<std::size_t>(got));
  if (connection.input.size() > local::kHeaderSize + local::kMaxBody) {
    // No record of ours is this long: whatever it is, it is not one.
    spoil(connection);
    return;
  }
  for (;;) {
    const local::Frame frame = local::firstFrame(connection.input);
    if (frame.status == local::FrameStatus::incomplete) return;
    if (frame.status != local::FrameStatus::complete) {
      spoil(connection);
      return;
    }
    const std::string body(frame.body);
    const local::RecordKind kind = frame.kind;
    connection.input.erase(0, frame.size);
    if (kind == local::RecordKind::request && connection.state == State::waiting) {
      const std::optional<local::Request> request = local::decodeRequest(body);
      if (!request) {
        close(connection.fd);
        return;
      }
      const int fd = connection.fd;
      take(connection, *request);
      if (connections_.count(fd) == 0) return;
    } else if (kind == local::RecordKind::cancel && connection.state == State::inBridge) {
      cancels_.push_back(connection.token);
    } else {
      spoil(connection);
      return;
    }
  }
}

// What is no record of ours: before a request, nothing was done and it learns nothing. After
// one, the request is dropped if the bridge has not had it yet, as no answer would reach an
// asker that says such things; once the bridge has it, it runs and is answered all the same.
void LocalServer::spoil(Connection& connection) {
  if (connection.state == State::waiting) {
    close(connection.fd);
    return;
  }
  const auto queued =
      std::find_if(requests_.begin(), requests_.end(),
                   [&](const bridge::LocalRequest& r) { return r.token == connection.token; });
  if (queued != requests_.end()) {
    requests_.erase(queued);
    local::Answer answer;
    answer.id = connection.requestId;
    answer.fate = local::Fate::notDone;
    answer.why = "the request was followed by bytes that are no request";
    local::sendAll(connection.fd, local::encode(answer));
    close(connection.fd);
    return;
  }
  connection.state = State::spoilt;
  connection.input.clear();
}

// The peer may open the device (it was looked at when it connected, which is what counts).
void LocalServer::take(Connection& connection, const local::Request& request) {
  connection.requestId = request.id;
  if (!mayAsk(connection.peer)) {
    // The device's rights changed since it connected.
    refuse(connection.fd);
    close(connection.fd);
    return;
  }
  if (!local::sendAll(connection.fd, local::encode(local::Accepted{request.id, bridgeId_}))) {
    close(connection.fd);
    return;
  }
  connection.state = State::inBridge;
  connection.token = nextToken_++;
  byToken_[connection.token] = connection.fd;
  bridge::LocalRequest asked;
  asked.token = connection.token;
  asked.action = request.action;
  asked.card = request.card;
  asked.relays = request.data;
  asked.pulseMs = request.pulseMs;
  asked.timeoutMs = request.timeoutMs;
  asked.who.pid = connection.peer.pid;
  asked.who.uid = connection.peer.uid;
  requests_.push_back(std::move(asked));
}

void LocalServer::pass(bridge::Bridge& bridge) {
  for (bridge::LocalRequest& request : std::exchange(requests_, {}))
    bridge.receiveLocal(std::move(request));
  for (const std::uint64_t token : std::exchange(cancels_, {})) bridge.cancelLocal(token);
  for (const bridge::LocalAnswer& answer : bridge.takeLocalAnswers()) {
    const auto to = byToken_.find(answer.token);
    if (to == byToken_.end()) continue;  // its asker has gone
    const int fd = to->second;
    const auto connection = connections_.find(fd);
    if (connection == connections_.end()) continue;
    local::Answer wire;
    wire.id = connection->second.requestId;
    wire.fate = wireFate(answer.fate);
    wire.lineDown = answer.lineDown;
    wire.ring = answer.ring;
    wire.result = answer.result;
    wire.why = answer.why;
    if (!answer.final) {
      if (!local::sendAll(fd, local::encode(wire, local::RecordKind::pulseOn))) {
        // It cannot hear of its pulse any more: the pulse ends now, as on a stop request.
        bridge.cancelLocal(answer.token);
        close(fd);
      }
      continue;
    }
    local::sendAll(fd, local::encode(wire));
    close(fd);
  }
}

void LocalServer::close(int fd) {
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  if (it->second.token != 0) byToken_.erase(it->second.token);
  connections_.erase(it);
  ::close(fd);
}

}  // namespace schaltix::daemon
