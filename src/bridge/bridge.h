// The daemon's state machine between a ring of cards and a broker. Everything it learns comes
// in through its calls (messages, the outcomes of card actions, the line and broker coming and
// going, the time from its clock) and everything it wants goes out as publications and card
// actions, one action at a time: the caller runs it on the port and hands back the outcome.
// It never switches what nobody asked for: nothing is written at start or when the line or
// broker comes back, retained commands are never run, and a state goes out only once a card
// confirmed it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/commands.h"
#include "bridge/messages.h"
#include "card/card_actions.h"

namespace schaltix::bridge {

// A command's id is remembered this long: a repeat is answered again, not done again.
constexpr std::int64_t kDedupeMs = 10 * 60 * 1000;
constexpr std::size_t kMaxQueued = 1000;
constexpr std::size_t kMaxRemembered = 20000;
// How often a ring that does not answer is set up again, when polls do not come sooner.
constexpr std::int64_t kSetupRetryMs = 5000;
// How often a pulse's end is tried when the card did not confirm it.
constexpr int kPulseEndTries = 3;

class Bridge {
 public:
  Bridge(BridgeConfig config, Clock& clock);

  // What the broker connection subscribes to, and its last will's topic (payload "offline").
  std::vector<std::string> subscriptions() const;
  std::string willTopic() const;

  // `protocol`: "5" or "3.1.1".
  void brokerConnected(std::string protocol = "5");
  void subscriptionDenied(const std::string& filter, const std::string& reason);
  void publicationDenied(const std::string& topic, const std::string& reason);
  void brokerLost();
  void portOpened();
  void portLost(const std::string& why);
  void receive(const Message& message);
  // The outcome of the action last taken with nextRequest().
  void cardDone(const card::ActionResult& result);
  // Time has passed: pulses end, polls are due.
  void tick();
  // SIGTERM: every running pulse is ended, then "offline"; see finished().
  void stop();

  std::vector<Publication> takePublications();
  // The card action to run now, if any; none while one is out.
  std::optional<CardRequest> nextRequest();
  bool hasRequest() const { return work_ != Work::none && !requestTaken_; }
  // When tick() wants to be called next; none: only an input can bring work.
  std::optional<std::int64_t> nextDeadline() const;
  // After stop(): the pulses are ended and "offline" is among the publications.
  bool finished() const { return finished_; }
  bool lineUp() const { return lineUp_; }

 private:
  struct ReplyTo {
    std::string responseTopic;  // empty: errors go to bridge/event
    std::string correlationData;
    std::string topic;  // where the command came
  };

  struct Pending {
    Command command;
    std::vector<ReplyTo> replies;
  };

  struct CardState {
    std::uint8_t firmware = 0;
    bool online = false;
    bool known = false;  // `relays` is what the card last confirmed
    std::uint8_t relays = 0;
    bool needsRead = false;
    // What the broker holds from us, so that only changes go out.
    bool publishedKnown = false;
    std::uint8_t publishedRelays = 0;
    std::optional<bool> publishedOnline;
  };

  struct Pulse {
    std::uint8_t card = 0;
    std::uint8_t relay = 0;  // its bit
    bool restoreOn = false;  // the state it ends in
    std::int64_t dueMs = 0;
    bool ending = false;   // its end was tried and not confirmed
    bool running = false;  // its end is the action out now
    int tries = 0;
  };

  enum class Work { none, setup, poll, read, command, pulseEnd };

  struct Remembered {
    std::int64_t atMs = 0;
    bool done = false;
    bool ok = false;
    std::string reply;  // once done: the reply that was given, or the error in words
  };

  std::int64_t now() { return clock_.nowMs(); }
  void advance();
  bool startNext();
  void start(Work work, CardRequest request);
  void startCommand(Pending pending);
  void mergeQueued(const Pending& first);
  void failRunning(const std::string& error);
  void setupDone(const card::ActionResult& result);
  void pollDone(const card::ActionResult& result);
  void readDone(const card::ActionResult& result);
  void commandDone(const card::ActionResult& result);
  void pulseEndDone(const card::ActionResult& result);
  void lineLost(const std::string& why);
  void ringSilent(const std::string& why);
  void confirmedRelays(std::uint8_t card, std::uint8_t relays);
  void needRead(std::uint8_t card);
  void dropPulses(std::uint8_t card, std::uint8_t relays);
  void finishPoll();

  void answer(const Pending& pending, bool ok, const std::string& payload,
              const std::string& error);
  void setupSoon();
  std::int64_t retryGapMs() const;
  bool startDuePulses(std::int64_t t);
  void answerOne(const ReplyTo& to, const std::string& id, bool ok, const std::string& payload,
                 const std::string& error);
  void failAll(const std::string& error);
  void forget(const std::string& id);
  void expireRemembered();

  void publish(const std::string& topic, const std::string& payload, bool retain);
  void publishEvent(const std::string& kind, int card, const std::string& detail);
  void publishInfo();
  void publishCard(std::uint8_t card, bool force);
  void publishAvailability(std::uint8_t card, bool force);
  void publishDiscovery(std::uint8_t card);
  void removeDiscovery(std::uint8_t card);
  void publishEverything();

  BridgeConfig config_;
  Clock& clock_;
  bool brokerUp_ = false;
  bool lineUp_ = false;
  bool lineWasLost_ = false;
  bool stopping_ = false;
  bool finished_ = false;

  bool ringKnown_ = false;   // a setup has answered since the program started
  bool ringSilent_ = false;  // the last setup went unanswered
  std::vector<CardState> cards_;
  bool needSetup_ = false;
  std::optional<std::int64_t> setupRetryAt_;
  std::optional<std::int64_t> lastSetupAt_;
  int recoveries_ = 0;        // setups after failures since the last poll that read every card
  bool pollWanted_ = false;   // a broadcast read of every card
  bool pollRunning_ = false;  // until every card is read after it
  std::optional<std::int64_t> nextPollAt_;
  std::vector<Pending> ringWaiters_;  // rescans and polls asked for, answered when done

  std::deque<Pending> queue_;
  std::vector<Pulse> pulses_;
  Work work_ = Work::none;
  CardRequest request_;
  bool requestTaken_ = false;
  std::optional<Pending> running_;
  // Commands for the same card that queued behind running_ and go in its frame: the card is
  // set once to where they lead, and each gets the state it would have left one by one.
  std::vector<Pending> merged_;
  std::vector<std::uint8_t> mergedStates_;  // after running_, then after each of merged_
  std::map<std::string, Remembered> remembered_;
  std::deque<std::pair<std::int64_t, std::string>> rememberedOrder_;

  std::uint64_t commandsDone_ = 0;
  std::uint64_t errors_ = 0;
  std::string lastInfo_;  // what bridge/info holds now
  std::vector<Publication> out_;
};

}  // namespace schaltix::bridge
