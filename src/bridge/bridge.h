// The daemon's state machine between a ring of cards and a broker. Everything it learns comes
// in through its calls (messages, the outcomes of card actions, the line and broker coming and
// going, the time from its clock) and everything it wants goes out as publications and card
// actions, one action at a time: the caller runs it on the port and hands back the outcome.
// It never switches what nobody asked for: nothing is written at start or when the line or
// broker comes back (but the late end of a pulse the card still holds on), retained commands
// are never run, and a state goes out only once a card confirmed it.
//
// The bridge schedules; the concerns are kept by their own types: the commands, their ids and
// answers (CommandBook), the pulses' ends (Pulses), and what the broker holds from us
// (BrokerState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/broker_state.h"
#include "bridge/command_book.h"
#include "bridge/line_stats.h"
#include "bridge/local_requests.h"
#include "bridge/messages.h"
#include "bridge/pulses.h"
#include "card/card_actions.h"

namespace schaltix::bridge {

// How often a ring that does not answer is set up again, when polls do not come sooner.
constexpr std::int64_t kSetupRetryMs = 5000;

// Where the bridge stands with its line and ring, and with its stop.
enum class Phase {
  lineDown,       // no port: nothing can be asked of the ring
  settingUp,      // the line is up and a setup is due (at setupAt_) or out
  ringSilent,     // the last setup went unanswered; another is due at setupAt_
  running,        // the ring answered a setup on this line: commands, polls and pulses run
  stoppingSetUp,  // stopping with pulses to end on a line whose ring is not set up yet
  stopping,       // stopping: the pulses' ends go out, nothing else
  finished,       // stopped: "offline" is among the publications
};

class Bridge {
 public:
  Bridge(BridgeConfig config, Clock& clock);

  // What the broker connection subscribes to, and its last will's topic (payload "offline").
  std::vector<std::string> subscriptions() const;
  std::string willTopic() const;

  // `protocol`: the MQTT version the connection speaks ("5" or "3.1.1").
  void brokerConnected(std::string protocol = "");
  void brokerLost();
  // The broker refused a subscription or a publication; each is said once per connection.
  void subscriptionDenied(const std::string& filter, const std::string& reason);
  void publicationDenied(const std::string& topic, const std::string& reason);
  void portOpened();
  void portLost(const std::string& why);
  void receive(const Message& message);
  // The outcome of the action last taken with nextRequest().
  void cardDone(const card::ActionResult& result);
  // Time has passed: pulses end, polls are due.
  void tick();
  // SIGTERM, at any moment: every pulse that switched a relay on is ended, then "offline";
  // see finished().
  void stop();

  std::vector<Publication> takePublications();
  // The card action to run now, if any; none while one is out.
  std::optional<CardRequest> nextRequest();
  bool hasRequest() const { return work_ != Work::none && !requestTaken_; }
  // When tick() wants to be called next; none: only an input can bring work.
  std::optional<std::int64_t> nextDeadline() const;
  // After stop(): the pulses are ended and "offline" is among the publications.
  bool finished() const { return phase_ == Phase::finished; }
  bool lineUp() const { return phase_ != Phase::lineDown && phase_ != Phase::finished; }
  Phase phase() const { return phase_; }
  // The cards that answered the last setup.
  std::size_t ringSize() const;
  // The ids remembered with their answers, for the caller to keep across a restart, and
  // those kept by an earlier run, given back at start; idsVersion() changes with every answer
  // remembered.
  std::vector<RememberedId> rememberedIds() const { return book_.doneIds(); }
  void restoreIds(const std::vector<RememberedId>& ids) { book_.restore(ids, now()); }
  std::uint64_t idsVersion() const { return book_.version(); }

  // The programs on this machine that want the port (bridge_local.cpp). A request is answered
  // once, or for a pulse twice: when its relays are on, and at its end. Cancelling drops one
  // that waits and ends a pulse now: its asker has gone or was told to stop.
  void receiveLocal(LocalRequest request);
  void cancelLocal(std::uint64_t token);
  std::vector<LocalAnswer> takeLocalAnswers();
  // A run that does not know the bridge waits for the port: between two actions the caller
  // lets the line go to it, and takes it back when that run is done. Meanwhile nothing is
  // started and nothing is dropped (commands queue, pulses wait); once back, every card is
  // read and what changed behind the bridge goes out, the pulses that fell due first.
  void lendLine();
  void lineReturned();
  bool lineLent() const { return local_.lent; }
  // The run the line was lent to keeps it past a run's time (bridge_lending.cpp): said once,
  // naming it, and bridge/info says "lent" until the line is back.
  void lineOverstayed(const std::string& who, std::int64_t forMs);
  // A pulse's end waits: a loan is kept short.
  bool pulsesWaiting() const { return !pulses_.empty(); }

 private:
  struct CardState {
    std::uint8_t firmware = 0;
    // The option byte as the card last confirmed it, when it was read since the last setup.
    std::optional<std::uint8_t> options;
    bool found = false;    // a setup found it, and nobody removed it since
    bool present = false;  // on the ring at the last setup that answered
    bool online = false;
    bool known = false;  // `relays` is what the card last confirmed
    std::uint8_t relays = 0;
    bool needsRead = false;
    // The last confirmed relays, for the switch counts.
    std::optional<std::uint8_t> counted;
    std::uint64_t switches[8] = {};
  };

  enum class Work { none, setup, poll, read, command, pulseEnd, local };

  std::int64_t now() { return clock_.nowMs(); }
  bool stoppingPhase() const { return phase_ == Phase::stoppingSetUp || phase_ == Phase::stopping; }
  void advance();
  bool startNext();
  bool startDuePulse(std::int64_t t);
  void start(Work work, CardRequest request);
  void startCommand(Pending pending);
  void abandonWork(const std::string& error);
  void failRunning(const std::string& error);
  void refuse(const ReplyTo& to, const std::string& id, const std::string& error);
  void setupDone(const card::ActionResult& result);
  void pollDone(const card::ActionResult& result);
  void readDone(const card::ActionResult& result);
  void commandDone(const card::ActionResult& result);
  void pulseEndDone(const card::ActionResult& result);
  void lineLost(const std::string& why);
  void ringSilent(const std::string& why);
  void cardsOutOfSight();
  void confirmedRelays(std::uint8_t card, std::uint8_t relays);
  // None: unknown again. card<N>/info goes out when it changes.
  void cardOptions(std::uint8_t card, std::optional<std::uint8_t> options);
  void forgetOptions(std::uint8_t card);  // 0: every card
  void keepUnverifiedEnd(const LocalRequest& asked);
  void needRead(std::uint8_t card);
  void finishPoll();
  void setupSoon();
  std::int64_t retryGapMs() const;
  void giveUpPulses(const std::string& why);
  void removeCard(const Pending& pending);
  void stateOverwritten(const Message& message);
  std::string responseTopicRefusal(const std::string& topic) const;

  void deliverAnswers();
  void publishEvent(const std::string& kind, int card, const std::string& detail);
  void publishPulseEvents(const std::vector<Pulse>& pulses, const std::string& kind,
                          const std::string& why);
  void publishInfo(bool force = false);
  void publishCard(std::uint8_t card, bool force = false);
  void forgetCardState(std::uint8_t card);
  void publishAvailability(std::uint8_t card, bool force = false);
  void publishCardInfo(std::uint8_t card, bool force = false);
  void publishCardStats(std::uint8_t card);
  void publishBridgeStats();
  void publishDiscovery(std::uint8_t card);
  void publishEverything();

  // bridge_local.cpp
  bool startLocal();
  void localDone(const card::ActionResult& result);
  void localPulseEnded(const card::ActionResult& result);
  void settleLocalPulses();
  void abandonLocal(const std::string& why);
  void stopLocal();
  void localRingSilent(const card::ActionResult& result);
  void localLineLost(const std::string& why);
  void answerLocal(const LocalWork& work, LocalFate fate, card::ActionResult result,
                   const std::string& why);
  card::ActionResult knownRing() const;

  BridgeConfig config_;
  Clock& clock_;
  Phase phase_ = Phase::lineDown;
  bool lineWasLost_ = false;  // for the event when it comes back

  std::vector<CardState> cards_;  // every card found since the start, until removed
  std::optional<std::int64_t> setupAt_;
  std::optional<std::int64_t> lastSetupAt_;
  int recoveries_ = 0;        // setups after failures since the last poll that read every card
  bool pollWanted_ = false;   // a broadcast read of every card
  bool pollRunning_ = false;  // until every card is read after it
  std::optional<std::int64_t> nextPollAt_;

  CommandBook book_;
  Pulses pulses_;
  BrokerState broker_;
  LineStats lineStats_;

  Work work_ = Work::none;
  CardRequest request_;
  bool requestTaken_ = false;
  std::int64_t requestTakenAt_ = 0;
  std::uint8_t takeOver_ = 0;  // see nextRequest()

  std::uint64_t commandsDone_ = 0;
  std::uint64_t errors_ = 0;
  LocalBook local_;
  bool localNext_ = true;  // local requests and commands take turns
  bool lentTooLong_ = false;
};

}  // namespace schaltix::bridge
