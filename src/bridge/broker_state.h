// What the broker holds from us: the retained topics as we last published them, the topics
// that may change at most once a second, what it denied us, and how many error events went out
// lately. Publications pass through here, so that a retained topic goes out only when it
// changes and nothing is queued while the broker is away.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/messages.h"

namespace schaltix::bridge {

// Topics published "at most once a second" wait this long after their last publication.
constexpr std::int64_t kThrottleMs = 1000;
// Error events for bad commands: this many a second (room for a person trying things out), then
// one event with the count left out.
constexpr int kErrorEventsPerSecond = 20;
// Denials listed in bridge/info; one beyond them says that more were left out.
constexpr std::size_t kMaxDenials = 32;

class BrokerState {
 public:
  bool up() const { return up_; }
  const std::string& protocol() const { return protocol_; }

  // A new session: nothing it holds from an earlier one is taken for granted.
  void connected(std::string protocol);
  void lost();

  // Not retained: a reply or an event. Dropped while the broker is away.
  void send(Publication publication);
  // Retained, only when it differs from what the broker holds from us (or `force`).
  void retain(const std::string& topic, const std::string& payload, bool force = false);
  // Retained as above, but at most once every kThrottleMs; the latest payload wins.
  void retainThrottled(const std::string& topic, const std::string& payload, std::int64_t now);
  // What the broker holds from us on `topic`; none when we did not publish it (or it was
  // cleared).
  const std::string* held(const std::string& topic) const;
  // Someone else wrote `topic`: it goes out again at the next retain(), even unchanged.
  void forget(const std::string& topic);

  // An error event may go out now; false when it is one too many for this second.
  bool errorEventAllowed(std::int64_t now);
  // How many error events were left out, once their second is over (then 0 again).
  std::uint64_t takeLeftOut(std::int64_t now);

  // Throttled topics whose time came go out.
  void flush(std::int64_t now);
  std::optional<std::int64_t> nextDeadline() const;

  // A denial of the broker's; true the first time it is seen.
  bool denied(const std::string& what);
  const std::vector<std::string>& denials() const { return denials_; }

  std::vector<Publication> take();

 private:
  struct Throttled {
    std::int64_t lastAt = 0;
    std::optional<std::string> waiting;
  };

  bool up_ = false;
  std::string protocol_;
  std::map<std::string, std::string> held_;
  std::map<std::string, Throttled> throttled_;
  std::vector<std::string> denials_;
  std::int64_t errorWindowAt_ = 0;
  int errorsInWindow_ = 0;
  std::uint64_t leftOut_ = 0;
  std::vector<Publication> out_;
};

}  // namespace schaltix::bridge
