// What the programs on this machine ask of the bridge that holds their port, and what they
// are answered: plain records that the daemon's local socket turns into bytes and back. A
// request runs as one card action scheduled between the bridge's own (a pulse as two, its end
// the bridge's to make), and its answer carries the card library's outcome as it came, so
// that the program that asked says what it would have said with the line in its own hands.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bridge/pulses.h"
#include "card/card_action.h"
#include "card/card_actions.h"

namespace schaltix::bridge {

// Who asked, as the kernel told the socket: said in bridge/event.
struct LocalAsker {
  std::string program = "schaltixctl";
  std::int64_t pid = 0;
  std::int64_t uid = 0;
};

struct LocalRequest {
  std::uint64_t token = 0;  // the caller's, handed back in the answer; 0 is the bridge's own
  // The card library's action, as every program names it: a pulse is its on step (its end the
  // bridge's to make, after pulseMs), a scan the ring's setup.
  card::ActionKind action = card::ActionKind::readRelays;
  std::uint8_t card = 1;    // 0: every card
  std::uint8_t relays = 0;  // the relays' bits, or the byte for set and setOptions
  std::uint32_t pulseMs = 0;
  std::uint32_t timeoutMs = 0;  // the wait for each answer; 0: the bridge's own
  LocalAsker who;
};

enum class LocalFate {
  done,     // ran to its end: `result` is the card's say
  notDone,  // nothing of it was sent
  unknown,  // it may have reached the card
};

struct LocalAnswer {
  std::uint64_t token = 0;
  // False for the word that a pulse's relays are on; its end comes in a later answer.
  bool final = true;
  LocalFate fate = LocalFate::notDone;
  bool lineDown = false;      // notDone because the bridge has no line: the caller may go itself
  card::ActionResult ring;    // the ring: as the bridge knows it, or as a setup just found it
  card::ActionResult result;  // the action's own outcome
  std::string why;            // notDone or unknown: in words
};

// The bridge's book of them: scheduled and finished in bridge_local.cpp, answered here.
struct LocalWork {
  enum class Step { ring, action, pulseWait };
  LocalRequest request;
  Step step = Step::action;
  // pulseWait: the card's say on the pulse's end, once an end went out; the end itself is a
  // pulse the bridge's Pulses own.
  std::optional<card::ActionResult> ended;
  std::int64_t endsAtMs = 0;  // pulseWait: when its time is up
  bool cancelled = false;     // while its action is out: its asker has gone or was stopped
  std::uint64_t arrival = 0;  // its place among everything asked of the line
};

struct LocalBook {
  std::deque<LocalWork> queue;       // in their order
  std::vector<LocalWork> pulses;     // on, waiting for their end (in Pulses)
  std::optional<LocalWork> running;  // the action out now
  std::vector<LocalAnswer> answers;  // not yet taken
  bool idle() const { return queue.empty() && pulses.empty() && !running; }

  // Each answer carries `ring`, the ring as the bridge knows it. The bridge's own requests
  // (token 0, the read-back of options written) get none.
  void answer(const LocalWork& work, LocalFate fate, card::ActionResult result,
              const std::string& why, const card::ActionResult& ring);
  // Every request waiting is not done; `lineDown`: the caller may go to the line itself.
  void refuseWaiting(const std::string& why, bool lineDown, const card::ActionResult& ring);
  // A setup found no ring: whoever waited for it hears what a run of its own would have.
  void answerWaiting(const card::ActionResult& setup);
  // The action picked for a request goes with the line or the stop: not sent (`wasOut` false),
  // nothing happened; sent and not handed back, nobody can say.
  void abandonRunning(const std::string& why, bool wasOut, const card::ActionResult& ring);
  // The line is gone: the waiting are not done, and every pulse is answered with its end as
  // far as it went. Their ends wait for the line as the bridge's own do; their askers are not
  // kept.
  void lineLost(const std::string& why, const card::ActionResult& ring);
  // The pulses' end out now came back: what the card said is each owner's answer.
  void pulseEnded(const std::vector<Pulse>& all, const card::ActionResult& result);
};

// bridge/event's words for a request: "schaltixctl pid 4711 uid 1000: toggle 0x02: confirmed".
std::string askedText(const LocalRequest& request, const card::ActionResult& result);

}  // namespace schaltix::bridge
