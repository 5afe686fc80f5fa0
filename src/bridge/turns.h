// Who gets the line next, and when the ring is polled. One rule for every asker: a pulse's
// end that is due goes first; then the ring's read-back after a setup or a returned line; then
// the commands of the broker and of the programs on this machine alike, oldest first; then the
// polls. A poll is timed from the end of the last one, and while commands wait it never takes
// two turns in a row: a poll of a long ring is its broadcast and then one read per card that
// kept out of it, and commands go between the parts.
#pragma once

#include <cstdint>
#include <optional>

namespace schaltix::bridge {

// How often a ring that does not answer is set up again, when polls do not come sooner.
constexpr std::int64_t kSetupRetryMs = 5000;
// A requested poll or rescan goes at most this often: a client that asks every few
// milliseconds gets one now and then, and the commands keep their turns.
constexpr std::int64_t kRingRequestGapMs = 1000;

enum class TurnKind {
  none,
  pulseEnd,
  readBack,  // the broadcast read after a setup or a returned line, ahead of commands
  command,   // from the broker
  local,     // from a program on this machine
  poll,      // a part of a poll: the broadcast, or a read of one card
};

struct Waiting {
  bool pulseEndDue = false;
  bool readBackDue = false;
  std::optional<std::uint64_t> command;  // the arrival of the oldest broker command
  std::optional<std::uint64_t> local;    // the arrival of the oldest local request
  bool pollDue = false;                  // a broadcast due, or a card to read
  TurnKind last = TurnKind::none;        // the turn before
};

TurnKind nextTurn(const Waiting& w);

// The ring's polls: timed from the end of the last one, asked for with bridge/request/poll
// (coalesced: one pending at most, and rate-limited), and read back at once after a setup.
class PollPlan {
 public:
  enum class Step {
    idle,      // the next poll comes with its time, or when asked for
    readBack,  // the broadcast goes before any command
    reading,   // the broadcast went out: the cards that kept out are read one by one
  };

  explicit PollPlan(std::uint32_t pollMs) : pollMs_(pollMs) {}

  Step step() const { return step_; }
  // bridge/request/poll: none while one is pending or under way.
  void request(std::int64_t now);
  void readBack() { step_ = Step::readBack; }
  bool broadcastDue(std::int64_t now) const;
  std::optional<std::int64_t> nextAt() const;
  void broadcastStarted(std::int64_t now);
  // Every card is read (or the poll failed): the next is timed from now.
  void ended(std::int64_t now);
  // The line or the ring is gone: nothing is due until it is back.
  void reset();

 private:
  std::uint32_t pollMs_;
  Step step_ = Step::idle;
  std::optional<std::int64_t> nextAt_;     // the timed poll
  std::optional<std::int64_t> requested_;  // the asked-for poll, at its earliest
  std::optional<std::int64_t> lastAsked_;  // when the last asked-for poll went out
};

// When the ring is set up: at once when the line comes; again after a failure, but not over
// and over for a card that answers setups and nothing else; after a gap for a ring that is
// silent; and when asked for (bridge/request/rescan), coalesced and rate-limited as polls are.
// A rescan asked for while the ring runs takes a poll's turn.
class SetupPlan {
 public:
  explicit SetupPlan(std::uint32_t pollMs) : pollMs_(pollMs) {}

  // The setup that is due, for a ring that is not running.
  std::optional<std::int64_t> dueAt() const { return at_; }
  // The rescan asked for while it runs.
  std::optional<std::int64_t> rescanAt() const { return rescan_; }
  bool rescanDue(std::int64_t now) const { return rescan_ && now >= *rescan_; }

  void lineCame(std::int64_t now) { at_ = now; }
  // `running`: the ring is up, and the rescan waits for its turn.
  void rescan(std::int64_t now, bool running);
  // The rescan's turn came: it is the setup due now.
  void takeRescan(std::int64_t now);
  void started(std::int64_t now);
  void answered() { at_.reset(); }
  void silent(std::int64_t now);
  // A poll or read failed: the cards may have lost their addresses.
  void soon(std::int64_t now);
  // A poll read every card: the failures before it are forgotten.
  void polled() { recoveries_ = 0; }
  void lineLost();

 private:
  std::int64_t retryGapMs() const;

  std::uint32_t pollMs_;
  std::optional<std::int64_t> at_;
  std::optional<std::int64_t> last_;
  std::optional<std::int64_t> rescan_;
  std::optional<std::int64_t> lastRescan_;  // for their rate
  int recoveries_ = 0;  // setups after failures since the last poll that read every card
};

}  // namespace schaltix::bridge
