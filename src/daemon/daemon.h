// schaltix-mqtt's loop, one turn at a time: the owner waits on what waitFor() names, then
// hands over what became ready; the turn reads the broker, opens and watches the port, feeds
// the card action under way with what the port brought (or the silence past its deadline),
// starts the next, and publishes. No call in a turn waits: the port is read and written only
// when it is ready or a frame goes out. Everything it touches comes in through its parts, so
// that a test can drive it with a fake clock, port and broker client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "card/action_machine.h"
#include "daemon/cover_store.h"
#include "daemon/daemon_options.h"
#include "daemon/hand_over_store.h"
#include "daemon/id_store.h"
#include "daemon/line_lending.h"
#include "daemon/local_server.h"
#include "mqtt/mqtt_client.h"
#include "platform/port.h"

namespace schaltix::daemon {

// What systemd hears; the real one is service_notify's.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void ready() = 0;
  virtual void status(std::string_view text) = 0;
  virtual void watchdog() = 0;
  virtual void stopping() = 0;
};

struct DaemonParts {
  PortOpener& opener;
  mqtt::Client& client;
  bridge::Clock& clock;
  Notifier& notifier;
  std::function<void(const std::string&)> logLine;  // one line of the log, without newline
  std::optional<std::int64_t> watchdogMs;           // how often WATCHDOG=1 is due (half the limit)
  // A finer clock for the time a turn takes, in microseconds; none: the parts' clock.
  std::function<std::int64_t()> microseconds;
};

struct TurnInput {
  mqtt::ClientReady broker;
  short port = 0;           // the port's poll events
  short waiter = 0;         // the port's turn: POLLIN when another run waits for it
  std::vector<int> local;   // the local socket's descriptors that became readable
  std::optional<int> stop;  // a signal that ends the process came: its number
};

struct DaemonWait {
  mqtt::ClientWait broker;
  PortWaitHandle port = -1;              // -1: no port to watch
  PortWaitHandle waiter = -1;            // -1: nobody's knock to watch for (none, or lent)
  std::vector<int> local;                // the local socket's, for reading
  std::optional<std::int64_t> deadline;  // on the parts' clock; none: only an input
};

// Unacknowledged publications beyond which events are left out: a flood of bad input, each
// message of it an error event, must not grow the queue for the broker without end. Replies
// and states always go.
constexpr std::size_t kMaxWaitingForEvents = 1000;

// How often a name a stranger held is tried for again while the port is ours.
constexpr std::int64_t kRetakeNamesMs = 1000;

// How much of the stop is left to the broker's goodbye, after the bridge has finished.
constexpr std::int64_t kStopBudgetMs = 800;

class Daemon {
 public:
  Daemon(const Options& options, std::string version, const DaemonParts& parts);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  DaemonWait waitFor() const;
  void turn(const TurnInput& input);
  // The bridge has finished and the broker has been told goodbye (or given up on).
  bool done() const { return phase_ == Phase::done; }
  // The longest a turn took so far, in microseconds.
  std::int64_t longestTurnUs() const { return longestTurnUs_; }

 private:
  // The loop's own lifecycle: the bridge's is the bridge's.
  enum class Phase { starting, running, stopping, closing, done };
  // The port at start: a port another program holds keeps us off the broker, where our client
  // id would knock that program's bridge off its session.
  enum class PortHold { waiting, ours, unavailable };
  // The broker is met once the ring has been set up on a port that is ours, so that what is
  // first published of the ring is what the setup found, as it was when the setup ran within
  // one turn.
  enum class BrokerStart { notYet, afterSetup, started };

  void log(const std::string& text) { parts_.logLine(text); }
  void logOnce(const std::string& subject, const std::string& text);
  void openPortIfDue(std::int64_t now);
  std::int64_t reopenDelay(PortStatus status);
  void retakeNames(std::int64_t now);
  void lendOrTakeBack(const TurnInput& in, std::int64_t now);
  void portGone(const std::string& why);
  void listenLocal();
  void closeLocal();
  void brokerEvents();
  void runActions(std::int64_t now);
  void startAction(std::int64_t now);
  void driveAction(std::int64_t now);
  void endAction(card::ActionResult result);
  std::int64_t microsecondsNow() const;
  void flush();
  void updateStatus();
  void startBroker(std::int64_t now);
  void startBrokerAfterSetup(std::int64_t now);

  const Options options_;
  DaemonParts parts_;
  const std::string brokerName_;
  const std::string eventTopic_;
  bridge::Bridge bridge_;
  Phase phase_ = Phase::starting;
  PortHold hold_ = PortHold::waiting;
  BrokerStart brokerStart_ = BrokerStart::notYet;
  std::unique_ptr<Port> port_;
  // The card action under way on the port, over as many turns as its answers take.
  std::optional<card::ActionMachine> action_;
  bridge::CardRequest actionRequest_;
  // What a read brought beyond what the action asked for; dropped with the next purge.
  std::string inbox_;
  std::int64_t longestTurnUs_ = -1;  // none yet
  // Lent to a run that waits for the port's turn: taken back as soon as that run lets go.
  LineLending lending_;
  // Said while the port, lost, is another run's: the runs after it let the bridge go first.
  LineWait lineWait_;
  // The ids answered, kept across a restart where there is a state directory.
  IdStore ids_;
  HandOverStore handOvers_;
  CoverStore covers_;
  // schaltixctl's door, once the port is ours.
  std::unique_ptr<LocalServer> local_;
  std::int64_t nextOpenAt_ = 0;
  std::optional<std::int64_t> nextRetakeAt_;
  bool doorHeld_ = false;  // another process holds the door's name
  std::int64_t openBackoffMs_ = 500;
  std::int64_t stopAt_ = 0;
  std::optional<std::int64_t> nextWatchdogAt_;
  std::string brokerStatus_ = "not connected";
  std::string portStatus_;
  std::string lastStatus_;
  std::map<std::string, std::string> said_;
};

const char* signalName(int number);

// The broker client's options for these settings: its id, its will and its subscriptions.
mqtt::ClientOptions brokerOptions(const Options& options, const std::string& password,
                                  const std::string& version);

}  // namespace schaltix::daemon
