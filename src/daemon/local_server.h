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

class LocalServer {
 public:
  // Listens for `device`, the one the bridge holds open at `devicePath`. Null with `error` in
  // words when it cannot, such as when another bridge already listens for it.
  static std::unique_ptr<LocalServer> listen(dev_t device, const std::string& devicePath,
                                             std::string bridgeId, std::string& error);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // To be polled for reading: the listening socket and every connection.
  std::vector<int> descriptors() const;
  void onReadable(int fd);
  // The requests and cancellations that came go to the bridge, and its answers go out.
  void pass(bridge::Bridge& bridge);
  dev_t device() const { return device_; }

 private:
  enum class State { waiting, inBridge };
  struct Connection {
    int fd = -1;
    State state = State::waiting;
    local::Peer peer;
    std::string input;
    std::uint32_t requestId = 0;
    std::uint64_t token = 0;
  };

  LocalServer(int listening, dev_t device, std::string devicePath, std::string bridgeId);
  void accept();
  void read(Connection& connection);
  void take(Connection& connection, const local::Request& request);
  void close(int fd);

  int listening_;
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
