// The bridge's door for the programs on this machine: a socket named after the device it
// holds, where schaltixctl hands over what it would have done on the line. It accepts, checks
// that the asking user could have opened the device, decodes, and hands the requests to the
// bridge as records; the bridge's answers go back to whoever asked. Everything happens in
// the daemon's one loop: its descriptors are polled there and each readable one is handed to
// onReadable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "local/device_access.h"
#include "local/local_protocol.h"

namespace schaltix::daemon {

// A connection that has not sent one whole request within this long is closed: the table of
// connections is bounded, and idle ones would keep the runs that do ask out of it.
constexpr std::int64_t kIdleLimitMs = 3000;

class LocalServer {
 public:
  // Listens for `device`, the one the bridge holds open at `devicePath`. Null with `error` in
  // words (and errno) when it cannot, such as when another process holds the name.
  static std::unique_ptr<LocalServer> listen(dev_t device, const std::string& devicePath,
                                             std::string bridgeId, std::string& error,
                                             std::int64_t idleLimitMs = kIdleLimitMs);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // To be polled for reading: the listening socket, every connection, and the timer that
  // closes the idle ones.
  std::vector<int> descriptors() const;
  std::size_t connections() const { return connections_.size(); }
  void onReadable(int fd);
  // The requests and cancellations that came go to the bridge, and its answers go out.
  void pass(bridge::Bridge& bridge);
  dev_t device() const { return device_; }

 private:
  // spoilt: bytes that are no record came after the request the bridge has taken; nothing
  // more is read from it, and it still gets the request's answer.
  enum class State { waiting, inBridge, spoilt };
  struct Connection {
    int fd = -1;
    State state = State::waiting;
    local::Peer peer;
    std::string input;
    std::uint32_t requestId = 0;
    std::uint64_t token = 0;
    std::int64_t idleUntilMs = 0;  // while waiting
  };

  LocalServer(int listening, int timer, dev_t device, std::string devicePath, std::string bridgeId,
              std::int64_t idleLimitMs);
  void accept();
  bool mayAsk(const local::Peer& peer) const;
  void refuse(int fd) const;
  void read(Connection& connection);
  void take(Connection& connection, const local::Request& request);
  void spoil(Connection& connection);
  void closeIdle();
  void armTimer();
  void close(int fd);

  int listening_;
  int timer_;
  std::int64_t idleLimitMs_;
  dev_t device_;
  std::string devicePath_;
  std::string bridgeId_;
  std::map<int, Connection> connections_;
  std::map<std::uint64_t, int> byToken_;
  std::uint64_t nextToken_ = 1;
  std::vector<bridge::LocalRequest> requests_;
  std::vector<std::uint64_t> cancels_;
};

}  // namespace schaltix::daemon
