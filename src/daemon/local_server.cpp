#include "daemon/local_server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "local/local_protocol.h"
#include "local/local_socket.h"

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

std::string groupNameOf(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

}  // namespace

std::unique_ptr<LocalServer> LocalServer::listen(dev_t device, const std::string& devicePath,
                                                 std::string bridgeId, std::string& error) {
  const int fd = local::listenFor(device);
  if (fd < 0) {
    error = "cannot listen as " + local::socketName(device) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<LocalServer>(new LocalServer(fd, device, devicePath, std::move(bridgeId)));
}

LocalServer::LocalServer(int listening, dev_t device, std::string devicePath, std::string bridgeId)
    : listening_(listening),
      device_(device),
      devicePath_(std::move(devicePath)),
      bridgeId_(std::move(bridgeId)) {}

LocalServer::~LocalServer() {
  for (const auto& [fd, connection] : connections_) ::close(fd);
  ::close(listening_);
}

std::vector<int> LocalServer::descriptors() const {
  std::vector<int> fds{listening_};
  for (const auto& [fd, connection] : connections_) fds.push_back(fd);
  return fds;
}

void LocalServer::onReadable(int fd) {
  if (fd == listening_) {
    accept();
    return;
  }
  const auto it = connections_.find(fd);
  if (it != connections_.end()) read(it->second);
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
    Connection connection;
    connection.fd = fd;
    connection.peer = *peer;
    connections_.emplace(fd, std::move(connection));
  }
}

void LocalServer::read(Connection& connection) {
  char chunk[512];
  const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // The asker has gone: whatever of its request still waits is dropped, a pulse ends now.
    if (connection.state == State::inBridge) cancels_.push_back(connection.token);
    close(connection.fd);
    return;
  }
  connection.input.append(chunk, static_cast<std::size_t>(got));
  for (;;) {
    const local::Frame frame = local::firstFrame(connection.input);
    if (frame.status == local::FrameStatus::incomplete) return;
    if (frame.status != local::FrameStatus::complete) {
      // Another version, or not ours: it learns nothing, and nothing was done.
      close(connection.fd);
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
      close(connection.fd);
      return;
    }
  }
}

// Exactly who could open the device may ask: its owner, group and mode as they are now,
// against the asker's ids and groups as they were when it connected.
void LocalServer::take(Connection& connection, const local::Request& request) {
  connection.requestId = request.id;
  struct stat device {};
  const bool known = ::stat(devicePath_.c_str(), &device) == 0;
  if (!known || !local::mayOpen(connection.peer, {device.st_uid, device.st_gid, device.st_mode})) {
    local::Answer answer;
    answer.id = request.id;
    answer.fate = local::Fate::notDone;
    answer.refusal.status = PortStatus::accessDenied;
    answer.refusal.call = "open";
    answer.refusal.systemError = EACCES;
    if (known) answer.refusal.group = groupNameOf(device.st_gid);
    local::sendAll(connection.fd, local::encode(answer));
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
