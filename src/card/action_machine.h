// A card action (card_actions.h says what each one does and how it retries) as a machine:
// its conversations one after another, each decided by what the one before came to. It asks
// for the port's calls through step() and never waits itself; a blocking program drives it
// with driveBlocking(), the bridge's loop from its poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/card_action.h"
#include "card/card_actions.h"
#include "card/conversation.h"
#include "card/line_step.h"

namespace schaltix::card {

class ActionMachine {
 public:
  // `inactivityMs` is the wait for each answer; `answerDelayMs` what the port knows of the
  // ring's delay before it answers (Port::answerDelayMs). The request's own timeout is not
  // read: the caller decides what the wait is.
  ActionMachine(const ActionRequest& request, std::uint32_t inactivityMs,
                std::uint32_t answerDelayMs);

  LineStep step() const;
  void portDone(const PortError& error, std::int64_t nowMs);
  void readDone(const PortError& error, std::string_view bytes, std::int64_t nowMs);

  bool finished() const { return stage_ == Stage::finished; }
  const ActionResult& result() const { return result_; }
  std::uint32_t answerDelayMs() const { return conversation_.answerDelayMs(); }

 private:
  enum class Stage {
    settingUp,      // the setup frame, until the ring answers
    exchanging,     // one command that does the same when done twice, until confirmed
    readingBefore,  // a toggle: the relays before it
    toggling,       // a toggle: the toggle frame of the innermost round
    readingBack,    // a toggle: the relays after an answer that was lost or wrong
    switchingOn,    // a pulse's on step
    undoing,        // a pulse's on step not confirmed: the relays off again
    finished,
  };

  // A command sent until confirmed, `tries` times at most.
  struct Repeated {
    std::uint8_t command = 0;
    std::uint8_t address = 0;
    std::uint8_t data = 0;
    int made = 0;
  };

  // One round of toggles for one card or for every card at once, whose relays before it are
  // `before`; a round for the cards of a broadcast that did not take it stands above it.
  struct ToggleRound {
    std::uint8_t address = 0;
    std::vector<CardReply> before;
    int tries = 0;
    int made = 0;
    bool resendable = false;  // the last try left every card as it was
    ActionResult failure;     // the last toggle's, should the read-back say to send it again
    std::vector<CardReply> now;
    std::vector<CardReply> untouched;
    std::size_t nextUntouched = 0;
  };

  void advance();
  void conversationEnded(const CardExchange& done);
  void startRepeated(Stage stage, std::uint8_t command, std::uint8_t address, std::uint8_t data);
  void sendAgain();
  bool repeatedEnded(const CardExchange& done, ActionResult& result);
  void setupEnded(const CardExchange& done);
  void repeatedDone(ActionResult result);
  void startToggle();
  void toggled(const CardExchange& done);
  void readBack(ActionResult readBack);
  void startUntouched();
  void toggleTried(ActionResult result, bool worthAnother);
  void finish(ActionResult result);

  ActionRequest request_;
  std::uint32_t inactivityMs_;
  Stage stage_;
  Conversation conversation_;
  int setupTries_ = 0;
  Repeated repeated_;
  std::vector<ToggleRound> rounds_;
  ActionResult on_;  // a pulse's on step, while it is undone
  ActionResult result_;
};

// The request's action run to its end on `port`, the caller blocked until then.
ActionResult runAction(Port& port, const ActionRequest& request, std::uint32_t inactivityMs);

// How long `request` may take on the line at most, each answer waited for `inactivityMs`: the
// frames a rejection or a silence would make it send, each waited for its longest.
std::uint64_t longestActionMs(ActionKind action, std::uint32_t inactivityMs,
                              std::uint32_t answerDelayMs);

}  // namespace schaltix::card
