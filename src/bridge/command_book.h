// The commands the bridge was given: the ones waiting, the one out on the line with those
// merged into its frame, the ring requests waiting for a setup or poll, and the ids it
// remembers. An id makes a retry of the same command safe: a repeat is answered, not done
// again; the same id on another command is refused in words. Answers are collected here and
// routed by the bridge (a reply to a response topic, or an error event).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/commands.h"

namespace schaltix::bridge {

// A command's id is remembered this long: a repeat is answered again, not done again.
constexpr std::int64_t kDedupeMs = 10 * 60 * 1000;
// Commands waiting (queued, merged or for the ring), and the ids remembered, are bounded so
// that a flood of messages cannot grow the bridge.
constexpr std::size_t kMaxQueued = 1000;
constexpr std::size_t kMaxRemembered = 20000;
// Repeats of one id waiting for its answer.
constexpr std::size_t kMaxRepeatsWaiting = 16;

struct ReplyTo {
  std::string responseTopic;  // empty: errors go to bridge/event
  std::string correlationData;
  std::string topic;  // where the command came
};

struct Pending {
  Command command;
  std::vector<ReplyTo> replies;
  std::string asked;          // whatItAsks(command) as it came, before the bridge resolved it
  std::uint64_t arrival = 0;  // its place among everything asked of the line
};

struct Answer {
  ReplyTo to;
  std::string id;
  bool ok = false;
  std::string payload;  // when ok
  std::string error;    // when not
};

// An id with the answer it got, as kept across a restart; `atMs` on the bridge's clock.
struct RememberedId {
  std::string id;
  std::int64_t atMs = 0;
  std::string asked;
  bool ok = false;
  std::string reply;
};

// What a command asks for, as far as a repeat of it must match.
std::string whatItAsks(const Command& c);

class CommandBook {
 public:
  enum class Intake {
    fresh,     // new: the caller queues it
    repeat,    // its id's command is done or on its way: answered, or will be
    conflict,  // its id was used for another command: refused
    full,      // too much waiting: refused
  };

  // Takes a command's id into account; a fresh command is remembered, not yet queued.
  Intake take(const Command& c, const ReplyTo& to, std::int64_t now);
  // Only the id: a command whose id is remembered is answered (repeat, conflict or full) as
  // take() would; none for an id the book does not know, or no id.
  std::optional<Intake> recall(const Command& c, const ReplyTo& to, std::int64_t now);
  // The room left before commands are refused.
  bool full() const;

  void queue(Pending pending) { queue_.push_back(std::move(pending)); }
  void waitForRing(Pending pending) { ringWaiters_.push_back(std::move(pending)); }
  bool queueEmpty() const { return queue_.empty(); }
  Pending popFront();
  const Pending* front() const { return queue_.empty() ? nullptr : &queue_.front(); }
  // The oldest waiting command whose card `goes` lets through, and taking it by its arrival.
  template <typename Goes>
  const Pending* firstThat(const Goes& goes) const {
    for (const Pending& p : queue_)
      if (goes(p.command.card)) return &p;
    return nullptr;
  }
  Pending popArrival(std::uint64_t arrival);
  bool hasRingWaiters() const { return !ringWaiters_.empty(); }

  // `pending` goes out now. On, off and set commands for the same card queued right behind
  // it go in its frame when `known` (the card's relays) tells where they lead: the card is
  // set once, and each gets the state it would have left one by one; only those that came
  // before `mergeBefore`, so that nothing jumps a request that came between. Returns the
  // frame's byte when anything was merged.
  std::optional<std::uint8_t> startRunning(Pending pending, std::optional<std::uint8_t> known,
                                           std::uint64_t mergeBefore = UINT64_MAX);
  bool running() const { return running_.has_value(); }
  const Pending* runningCommand() const { return running_ ? &*running_ : nullptr; }
  const std::vector<Pending>& merged() const { return merged_; }
  // The command out waits out its card's interlock pause, and others may run meanwhile; it
  // stays known by its id. One a card at most (nothing else of that card goes until then).
  void parkRunning();
  void unpark(std::uint8_t card);
  std::optional<Pending> takeParked(std::uint8_t card);

  // Answers for the command out and those merged into it; the command is over.
  struct Finished {
    std::optional<Pending> running;
    std::vector<Pending> merged;
    std::vector<std::uint8_t> states;  // after running, then after each merged one
  };
  Finished finishRunning();

  void answer(const Pending& pending, bool ok, const std::string& payload,
              const std::string& error);
  // An answer to a message that is not (or not yet) a command of the book.
  void answerOne(const ReplyTo& to, const std::string& id, bool ok, const std::string& payload,
                 const std::string& error);
  // Waiting commands that were never tried are refused, and their ids forgotten, so that a
  // retry is carried out. Returns how many.
  std::size_t failWaiting(const std::string& error);
  // The ring requests, once the ring is read.
  std::vector<Pending> takeRingWaiters() { return std::exchange(ringWaiters_, {}); }
  // A command taken but never tried: its id is forgotten.
  void forget(const std::string& id);

  std::vector<Answer> takeAnswers() { return std::exchange(answers_, {}); }
  std::size_t remembered() const { return remembered_.size(); }
  // The ids whose commands are done, oldest first; and those of an earlier run, taken back as
  // if they had been answered here (the expired and the excess left out). version() changes
  // whenever an answer is remembered.
  std::vector<RememberedId> doneIds() const;
  void restore(const std::vector<RememberedId>& ids, std::int64_t now);
  std::uint64_t version() const { return version_; }
  std::size_t waiting() const;

 private:
  struct Remembered {
    std::int64_t atMs = 0;
    std::string asked;
    bool done = false;
    bool ok = false;
    std::string reply;  // once done: the reply that was given, or the error in words
  };
  void expire(std::int64_t now);
  Pending* findWaiting(const std::string& id);

  std::deque<Pending> queue_;
  std::vector<Pending> ringWaiters_;
  std::optional<Pending> running_;
  std::vector<Pending> merged_;
  std::vector<Pending> parked_;
  std::vector<std::uint8_t> mergedStates_;
  std::map<std::string, Remembered> remembered_;
  std::deque<std::pair<std::int64_t, std::string>> rememberedOrder_;
  std::vector<Answer> answers_;
  std::uint64_t version_ = 0;
};

}  // namespace schaltix::bridge
