// The daemon's state machine between a ring of cards and a broker. Everything it learns comes
// in through its calls (messages, the outcomes of card actions, the line and broker coming and
// going, the time from its clock) and everything it wants goes out as publications and card
// actions, one action at a time: the caller runs it on the port and hands back the outcome.
// It never switches what nobody asked for: nothing is written at start or when the line or
// broker comes back (but the late end of a pulse the card still holds on), retained commands
// are never run, and a state goes out only once a card confirmed it.
//
// The bridge keeps one line of turns for everyone who asks (turns.h) and one way to finish
// each; the concerns are kept by their own types: what each card is known to be (CardModel),
// the commands, their ids and answers (CommandBook), the local requests (LocalBook), the
// pulses' ends (Pulses), the polls (PollPlan), and what goes out to the broker (Publisher).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/card_model.h"
#include "bridge/command_book.h"
#include "bridge/cover_keeper.h"
#include "bridge/line_stats.h"
#include "bridge/local_requests.h"
#include "bridge/messages.h"
#include "bridge/power_cut.h"
#include "bridge/publisher.h"
#include "bridge/pulses.h"
#include "bridge/rule_keeper.h"
#include "bridge/turns.h"
#include "card/card_actions.h"

namespace schaltix::bridge {

// Where the bridge stands with its line and ring, and with its stop.
enum class Phase {
  lineDown,       // no port: nothing can be asked of the ring
  settingUp,      // the line is up and a setup is due (SetupPlan) or out
  ringSilent,     // the last setup went unanswered; another is due after a gap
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
  // The longest turn of the loop that drives the bridge, in ms, for bridge/stats.
  void setLongestTurnMs(double ms) { out_.setLongestTurnMs(ms); }

  std::vector<Publication> takePublications();
  // The card action to run now, if any; none while one is out.
  std::optional<CardRequest> nextRequest();
  bool hasRequest() const { return turn_.state == TurnState::picked; }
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
  // The discovery hand-overs done, as the state directory keeps them (discovery_file.h), and
  // those of an earlier run given back at start: what is wrong with them, or empty.
  std::string handOversText() const;
  std::string restoreHandOvers(std::string_view text);
  std::uint64_t handOversVersion() const { return out_.handOvers().version(); }
  // The covers' positions, to keep across a restart as the ids are (bridge_covers.cpp);
  // coversVersion() changes when a cover comes to rest or its position is lost.
  std::vector<CoverPosition> coverPositions() const;
  void restoreCovers(const std::vector<CoverPosition>& positions) { covers_.restore(positions); }
  std::uint64_t coversVersion() const { return covers_.version(); }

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
  bool lineLent() const { return line_ != LineHolder::bridge; }
  // The run the line was lent to keeps it past a run's time (bridge_lending.cpp): said once,
  // naming it, and bridge/info says "lent" until the line is back.
  void lineOverstayed(const std::string& who, std::int64_t forMs);
  // A pulse's end waits: a loan is kept short.
  bool pulsesWaiting() const { return !pulses_.empty(); }
  // What the relay rules did on their own (a broken interlock switched off), for stderr.
  std::vector<std::string> takeNotices() { return std::exchange(notices_, {}); }

 private:
  enum class TurnState {
    none,    // nothing chosen
    picked,  // chosen, not yet taken by nextRequest(): a stop or a lost line still drops it
    out,     // taken: its outcome comes through cardDone()
  };
  // What the action in hand is for.
  // `rule`: a write of the relay rules' own (a limit's end, a broken group switched off).
  // `cover`: a frame of a cover's motion.
  enum class Purpose { setup, poll, read, command, pulseEnd, local, rule, cover };
  struct Turn {
    TurnState state = TurnState::none;
    Purpose purpose = Purpose::setup;
    CardRequest request;
    std::int64_t outAtMs = 0;
    std::uint8_t takeOver = 0;  // the relays it takes over from pulses: see nextRequest()
    bool startsPulse = false;   // confirmed, it switched a pulse's relays: its end is due later
    std::uint32_t pulseMs = 0;
    std::uint64_t owner = 0;  // a local request's token
    // Its place in the rule of turns, counted when it goes out: one picked and then dropped (a
    // cancel) or held for an interlock's pause had no turn on the line.
    TurnKind kind = TurnKind::none;
    // The rules write what was asked otherwise: as asked (a pulse's relays), the frame after
    // this one and its wait, and what the interlock switched off that was not named.
    std::optional<CardRequest> asked;
    std::optional<CardRequest> then;
    std::int64_t thenWaitMs = 0;
    std::uint8_t switchedOff = 0;
    // A read first: the card's state was not known. `then` is what was asked, planned anew
    // once the read is in, with the relays it takes over from pulses then.
    bool replan = false;
    std::uint8_t replanTakeOver = 0;
    std::string ruleKind;  // Purpose::rule: its event
    std::string ruleDetail;
    bool restore = false;  // a power cut's restore (bridge_power_cut.cpp)
    OnSince restoreSince;
  };
  // The interlock's last frame, waiting out its group's pause; the commands and local requests
  // for its card (or for every card) wait behind it, the others go. `left`: what the card is to
  // hold until then. A command's own stays in the book (parked), a local request's here.
  struct Held {
    Turn turn;
    TurnKind kind = TurnKind::command;
    std::int64_t dueMs = 0;
    std::uint8_t left = 0;
    std::optional<LocalWork> local;
  };
  // A switching request through its card's rules: refused (`error`), or the frames to write.
  struct Guarded {
    std::string error;
    std::optional<CardRequest> first;  // none: only `second`, after the wait
    std::optional<CardRequest> second;
    std::int64_t waitMs = 0;
    std::uint8_t switchedOff = 0;
    bool replan = false;  // `first` is a read, and `second` what was asked
  };
  // overstayed: lent, and kept past a run's time by the run it went to.
  enum class LineHolder { bridge, lent, overstayed };

  std::int64_t now() { return clock_.nowMs(); }
  bool stoppingPhase() const { return phase_ == Phase::stoppingSetUp || phase_ == Phase::stopping; }
  void advance();
  bool startNext();
  bool startSetup(std::int64_t t);
  bool startDuePulse(std::int64_t t);
  void startPoll(TurnKind kind);
  bool startCommand(std::uint64_t arrival);
  void start(Purpose purpose, TurnKind kind, CardRequest request, std::uint8_t takeOver = 0);
  bool rescanDue(std::int64_t t) const;
  void abandonTurn(const std::string& error);
  void failRunning(const std::string& error);
  void keepUnverifiedEnd(std::uint8_t card, std::uint8_t relays, std::uint32_t pulseMs);
  void refuse(const ReplyTo& to, const std::string& id, const std::string& error);
  void ringRequest(Pending pending);

  // What any action's confirmed answer tells of the cards, whoever asked for it.
  void learn(const CardRequest& request, const card::ActionResult& result);
  void setupDone(const card::ActionResult& result);
  void pollDone(const card::ActionResult& result);
  void readDone(const CardRequest& request, const card::ActionResult& result);
  void commandDone(const Turn& turn, const card::ActionResult& result);
  // A confirmed action that starts a pulse: its end is kept, for the card(s) that answered.
  void pulseStarted(const Turn& turn, const card::ActionResult& result, std::uint32_t pulseMs);
  void pulseEndDone(const CardRequest& request, const card::ActionResult& result);
  void lineLost(const std::string& why);
  void ringSilent(const std::string& why);
  void cardsOutOfSight();
  void confirmedRelays(std::uint8_t card, std::uint8_t relays);
  // None: unknown again. card<N>/info goes out when it changes.
  void cardOptions(std::uint8_t card, std::optional<std::uint8_t> options);
  void forgetOptions(std::uint8_t card);  // 0: every card
  void needRead(std::uint8_t card);       // 0: every card on the ring
  void finishPoll();
  void setupSoon();
  void giveUpPulses(const std::string& why);
  void removeCard(const Pending& pending);
  void stateOverwritten(const Message& message);
  std::string responseTopicRefusal(const std::string& topic) const;

  BridgeInfo info() const;
  void publishInfo(bool force = false);
  void publishEverything();
  void publishCardInfo(std::uint8_t card);
  void publishAvailability(std::uint8_t card);

  // bridge_rules.cpp
  Guarded guard(const CardRequest& request) const;
  // Starts `request` as guarded; false when nothing went out now (refused, or held).
  // `t`: its purpose, takeOver and pulse filled in.
  bool startGuarded(Turn t, TurnKind kind, const CardRequest& request, const Guarded& g);
  bool startRuleWrite(std::int64_t t);
  bool startHeld(std::int64_t t);
  std::int64_t pauseEnd(std::uint8_t card, const CardRequest& frame, std::uint8_t before) const;
  bool firstFrameDone(const card::ActionResult& result);
  void ruleDone(const Turn& turn, const card::ActionResult& result);
  // Puts the turn aside until `dueMs`, with the command or local request it carries.
  void hold(Turn t, TurnKind kind, std::int64_t dueMs, std::uint8_t left);
  // Whether a request for `card` (0: every card) waits behind a card's pause.
  bool heldBack(std::uint8_t card) const;
  void dropHeld(const std::string& error);
  void dropHeld(std::uint8_t card, const std::string& error);
  // A pulse's end that would switch an interlocked relay on against its group: cut instead.
  bool endBreaksInterlock(const CardRequest& end) const;
  void checkGroups(std::uint8_t card, std::uint8_t relays);
  // An action out that was not confirmed: what it may have switched on, for the pauses.
  void maybeSwitchedOn(const CardRequest& request);
  bool limitWritable(std::uint8_t card) const;

  // bridge_power_cut.cpp
  void watchPowerCut(std::uint8_t card, std::uint8_t relays);
  void armPowerCuts(std::size_t count);
  bool startRestore();
  void restoreDone(const Turn& turn, const card::ActionResult& result);
  // bridge_covers.cpp
  void coverCommand(const Command& command, const ReplyTo& to);
  bool startCoverFrame(std::int64_t t);
  std::optional<std::int64_t> coverDeadline() const;
  void coverDone(const Turn& turn, const card::ActionResult& result);
  void coverSeen(std::uint8_t card, std::uint8_t relays);
  // What the bridge switched of its own accord, or failed to: on bridge/event and stderr.
  void announce(const std::string& kind, std::uint8_t card, const std::string& detail);
  void publishCovers();

  // bridge_local.cpp
  bool startLocal(std::uint64_t arrival);
  void localDone(const Turn& turn, const card::ActionResult& result);
  void settleLocalPulses();
  // The ring as the bridge knows it, for the local requests' answers.
  card::ActionResult knownRing() const;

  BridgeConfig config_;
  Clock& clock_;
  Phase phase_ = Phase::lineDown;
  bool lineWasLost_ = false;  // for the event when it comes back
  LineHolder line_ = LineHolder::bridge;

  CardModel cards_;
  SetupPlan setups_;
  PollPlan polls_;

  CommandBook book_;
  LocalBook local_;
  Pulses pulses_;
  Publisher out_;
  LineStats lineStats_;

  RuleKeeper rules_;
  std::map<std::uint8_t, Held> held_;         // by card
  std::map<std::uint8_t, GroupsOff> broken_;  // groups found broken, to be switched off
  std::vector<std::string> notices_;
  PowerCutWatch powerCuts_;
  CoverKeeper covers_;

  Turn turn_;
  TurnKind lastTurn_ = TurnKind::none;  // of the last action that went out
  std::uint64_t arrivals_ = 0;

  std::uint64_t commandsDone_ = 0;
  std::uint64_t errors_ = 0;
};

}  // namespace schaltix::bridge
