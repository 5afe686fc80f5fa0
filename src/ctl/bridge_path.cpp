#include "ctl/bridge_path.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "card/card_port.h"
#include "local/local_protocol.h"
#include "local/local_socket.h"

namespace schaltix::ctl {

namespace {

// The stop requests of a pulse are looked at this often while the bridge holds its relays on.
constexpr std::uint32_t kStopLookMs = 10;

card::ActionKind wireAction(const Request& request) {
  switch (request.action) {
    case Action::scan:
      return card::ActionKind::setUpRing;
    case Action::status:
      return card::ActionKind::readRelays;
    case Action::on:
      return card::ActionKind::switchOn;
    case Action::off:
      return card::ActionKind::switchOff;
    case Action::toggle:
      return card::ActionKind::toggleOnce;
    case Action::set:
      return card::ActionKind::setRelays;
    case Action::pulse:
      return card::ActionKind::pulseOn;
    case Action::options:
      return request.hasByte ? card::ActionKind::setOptions : card::ActionKind::readOptions;
  }
  return card::ActionKind::readRelays;
}

std::uint8_t wireData(const Request& request) {
  return request.action == Action::set || request.action == Action::options ? request.byte
                                                                            : request.relays;
}

// One connection's records, as they come.
class Records {
 public:
  explicit Records(int fd) : fd_(fd) {}
  ~Records() { closeNow(); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next whole record; none when the bridge has gone, or says what is not ours. A wait of
  // -1 waits as long as it takes; with another, `timedOut` says that it ran out.
  std::optional<local::Frame> next(int waitMs, bool& timedOut) {
    timedOut = false;
    for (;;) {
      if (taken_ > 0) {
        input_.erase(0, taken_);
        taken_ = 0;
      }
      const local::Frame frame = local::firstFrame(input_);
      if (frame.status == local::FrameStatus::complete) {
        taken_ = frame.size;
        return frame;
      }
      if (frame.status != local::FrameStatus::incomplete || fd_ < 0) return std::nullopt;
      pollfd watch{fd_, POLLIN, 0};
      const int ready = poll(&watch, 1, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timedOut = true;
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t got = ready < 0 ? -1 : recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeNow();
        return std::nullopt;
      }
      input_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string input_;
  std::size_t taken_ = 0;
};

class BridgePath final : public CardPath {
 public:
  BridgePath(std::unique_ptr<Records> records, const Request& request, pid_t bridgePid,
             std::string bridgeId)
      : records_(std::move(records)),
        request_(request),
        bridgePid_(bridgePid),
        bridgeId_(std::move(bridgeId)) {}

  // The bridge's first say after taking it: the end, or for a pulse that its relays are on.
  // False when it says it has no line: then nothing was done, and the line is this run's.
  bool awaitFirst() {
    bool timedOut = false;
    const std::optional<local::Frame> frame = records_->next(-1, timedOut);
    if (!frame) {
      gone(request_.action == Action::toggle ? "toggle" : "");
      return true;
    }
    std::optional<local::Answer> answer = local::decodeAnswer(frame->body);
    if (!answer ||
        (frame->kind != local::RecordKind::answer && frame->kind != local::RecordKind::pulseOn)) {
      gone("");
      return true;
    }
    if (answer->lineDown) return false;
    pulseOn_ = frame->kind == local::RecordKind::pulseOn;
    ring_ = answer->ring;
    take(std::move(*answer));
    return true;
  }

  card::ActionResult setUpRing() override { return ring_; }

  Pulsed run(const Request& request, ConsoleSystem& system) override {
    Pulsed done;
    done.result = result_;
    if (!pulseOn_) return done;
    // The bridge ends the pulse on time; a stop request here ends it now, as on the line.
    bool timedOut = false;
    std::optional<local::Frame> frame;
    while (!frame) {
      if (done.stopSignal == 0) {
        done.stopSignal = system.waitForStop(kStopLookMs);
        if (done.stopSignal != 0)
          local::sendAll(records_->fd(), local::encodeCancel(static_cast<std::uint32_t>(getpid())));
      }
      frame = records_->next(done.stopSignal == 0 ? 0 : -1, timedOut);
      if (!frame && !timedOut) {
        pulseLost(request);
        return done;
      }
    }
    std::optional<local::Answer> answer = local::decodeAnswer(frame->body);
    if (!answer || frame->kind != local::RecordKind::answer) {
      pulseLost(request);
      return done;
    }
    take(std::move(*answer));
    done.result = result_;
    if (done.stopSignal == 0) done.stopSignal = system.waitForStop(0);
    return done;
  }

  void release() override { records_->closeNow(); }
  std::string lost() const override { return lost_; }
  std::string way() const override { return "through " + bridgeText() + ", which holds the port"; }

 private:
  std::string bridgeText() const {
    return "the MQTT bridge " + bridgeId_ + " (pid " + std::to_string(bridgePid_) + ")";
  }

  void take(local::Answer answer) {
    result_ = std::move(answer.result);
    switch (answer.fate) {
      case local::Fate::done:
        // Only a pulse that the bridge's stop ended early comes done with a reason.
        if (request_.action == Action::pulse && !answer.why.empty())
          lost_ = bridgeText() + " that holds the port ended the pulse early (" + answer.why +
                  "): relays " + std::to_string(request_.relays) + " (bits) " +
                  (card::confirmed(result_) ? "were switched off"
                                            : "were switched on, and whether they were switched "
                                              "off again is unknown");
        return;
      case local::Fate::notDone:
        // A card that is not on the ring is said as the line would say it.
        if (card::confirmed(answer.ring) && request_.card > answer.ring.cards.size()) return;
        lost_ = "the request was not done: " + answer.why + " (" + bridgeText() +
                " holds the port); nothing was sent to the card";
        return;
      case local::Fate::unknown:
        lost_ = bridgeText() + " that holds the port could not finish the request: whether it" +
                " reached the card is unknown" +
                (answer.why.empty() ? "" : " (" + answer.why + ")");
        return;
    }
  }

  void gone(const std::string& kind) {
    lost_ = bridgeText() + " that holds the port went away during the request: whether it " +
            "reached the card is unknown" +
            (kind == "toggle" ? "; a toggle is not tried again, read the relays with status" : "");
  }

  void pulseLost(const Request& request) {
    lost_ = bridgeText() + " that holds the port went away during the pulse: relays " +
            std::to_string(request.relays) +
            " (bits) were switched on, and whether they were "
            "switched off again is unknown";
  }

  std::unique_ptr<Records> records_;
  Request request_;
  pid_t bridgePid_;
  std::string bridgeId_;
  card::ActionResult ring_;
  card::ActionResult result_;
  bool pulseOn_ = false;
  std::string lost_;
};

}  // namespace

OpenedPath BridgeHolders::find(const Request& request, DeviceNaming naming, ConsoleSystem& system) {
  const card::PortPath where = card::portPath(request.port, naming);
  struct stat device {};
  if (failed(where.error) || stat(where.path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
    return {};
  const int fd = local::connectTo(device.st_rdev);
  if (fd < 0) return {};
  auto records = std::make_unique<Records>(fd);
  const std::optional<local::Peer> bridge = local::peerOf(fd);
  // The name is anyone's to take: only a process that could open the device itself is
  // believed to hold it. Anyone else gets no request, and the line is tried.
  if (!bridge || !local::mayOpen(*bridge, {device.st_uid, device.st_gid, device.st_mode}))
    return {};
  // A pulse holds its stop requests from before its relays can go on, as on the line.
  if (request.action == Action::pulse && !system.holdStopRequests()) return {};
  local::Request asked;
  asked.id = static_cast<std::uint32_t>(getpid());
  asked.action = wireAction(request);
  asked.card = request.card;
  asked.data = wireData(request);
  asked.pulseMs = request.pulseMs;
  asked.timeoutMs = request.timeoutMs;
  // A bridge refuses a user who may not open the device as soon as it connects, before it
  // reads anything: the request may then find the connection closed, and the refusal is
  // read all the same.
  const bool sent = local::sendAll(fd, local::encode(asked));

  // A bridge takes a request at once, between two card actions (the longest, a setup of a
  // full ring, takes about a second); one that does not within the run's --wait, and never
  // sooner than the default's 5 s, or that closed before it took the request, did nothing
  // with it: the line is tried.
  bool timedOut = false;
  const std::uint32_t takeMs =
      std::min<std::uint32_t>(std::max<std::uint32_t>(request.waitMs, kDefaultWaitMs), INT32_MAX);
  const std::optional<local::Frame> first = records->next(static_cast<int>(takeMs), timedOut);
  if (!first) return {};
  if (first->kind == local::RecordKind::answer) {
    const std::optional<local::Answer> answer = local::decodeAnswer(first->body);
    if (!answer || answer->lineDown) return {};
    if (failed(answer->refusal)) return {nullptr, answer->refusal};
    return {};
  }
  if (!sent) return {};
  const std::optional<local::Accepted> accepted = first->kind == local::RecordKind::accepted
                                                      ? local::decodeAccepted(first->body)
                                                      : std::nullopt;
  if (!accepted) return {};
  auto path = std::make_unique<BridgePath>(std::move(records), request, bridge ? bridge->pid : 0,
                                           accepted->bridgeId);
  if (!path->awaitFirst()) return {};
  return {std::move(path), {}};
}

}  // namespace schaltix::ctl
