// The covers on the bridge's one line of turns: a cover's command is taken into its motion
// and answered at once; the frames the motion wants go as the bridge's own turns, right after
// the rules' own writes, each through the pair's interlock (an on frame waits for the other
// relay's pause). Every confirmed read tells the covers what their cards hold, and the retained
// state of each cover goes out whenever it changes.
#include "bridge/bridge.h"

namespace schaltix::bridge {

std::vector<CoverPosition> Bridge::coverPositions() const {
  return covers_.positions(clock_.nowMs());
}

void Bridge::coverCommand(const Command& c, const ReplyTo& to) {
  const std::int64_t t = now();
  if (const std::string error = covers_.command(c.card, c.cover, c.move, t); !error.empty()) {
    refuse(to, c.id, error);
    return;
  }
  ++commandsDone_;
  // {"status":"ok","card":1,"cover":"shutter","state":...,"position":...}: the cover's
  // state with what the command was for in front. Its name is a topic level of the config's
  // letters, digits, '_' and '-', which need no escaping.
  std::string reply =
      "{\"status\":\"ok\",\"card\":" + std::to_string(c.card) + ",\"cover\":\"" + c.cover + "\",";
  reply += covers_.json(static_cast<std::size_t>(covers_.find(c.card, c.cover)), t).substr(1);
  book_.answerOne(to, c.id, true, reply, "");
}

bool Bridge::startCoverFrame(std::int64_t t) {
  if (covers_.empty()) return false;
  covers_.tick(t);
  const bool stopping = phase_ == Phase::stopping;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (stopping ? !cards_.present(card) : !limitWritable(card)) continue;
    std::optional<std::uint8_t> known = cards_.relays(card);
    if (cards_.waitsForRead(card)) known.reset();
    const std::optional<CardRequest> frame = covers_.frameFor(card, known, stopping);
    if (!frame) continue;
    if (frame->action == CardAction::switchOn && t < pauseEnd(card, *frame, *known)) continue;
    covers_.frameOut(*frame, known.value_or(0), stopping);
    start(Purpose::cover, TurnKind::pulseEnd, *frame, frame->relays);
    return true;
  }
  return false;
}

// A motion's next step, or the end of the pause an on frame waits for.
std::optional<std::int64_t> Bridge::coverDeadline() const {
  std::optional<std::int64_t> next = covers_.nextDeadline();
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    if (!limitWritable(card)) continue;
    const std::uint8_t known = *cards_.relays(card);
    const std::optional<CardRequest> frame = covers_.frameFor(card, known, false);
    if (!frame || frame->action != CardAction::switchOn) continue;
    const std::int64_t due = pauseEnd(card, *frame, known);
    if (!next || due < *next) next = due;
  }
  return next;
}

void Bridge::coverDone(const Turn& turn, const card::ActionResult& result) {
  learn(turn.request, result);
  if (card::confirmed(result)) {
    if (turn.request.action == CardAction::switchOn) covers_.switchedOn(turn.request, now());
    return;
  }
  // Read again before anything else goes to the card (learn()); the frame follows then.
  ++errors_;
}

void Bridge::coverSeen(std::uint8_t card, std::uint8_t relays) {
  for (const std::string& said : covers_.seen(card, relays, now())) announce("cover", card, said);
}

void Bridge::publishCovers() {
  if (covers_.empty() || phase_ == Phase::finished) return;
  const std::int64_t t = now();
  covers_.tick(t);
  // A new state goes out at once; a position while it moves at most once a second.
  for (std::size_t i = 0; i < covers_.size(); ++i) {
    const std::string topic = out_.topic(covers_.levels(i));
    const std::string payload = covers_.json(i, t);
    const std::string* held = out_.broker().held(topic);
    if (held == nullptr || held->find('"' + covers_.state(i, t) + '"') == std::string::npos)
      out_.broker().retain(topic, payload);
    out_.broker().retainThrottled(topic, payload, t);
  }
}

}  // namespace schaltix::bridge
