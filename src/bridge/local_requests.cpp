// The local requests' answers, and the words bridge/event says of them.
#include <cstdio>
#include <utility>

#include "bridge/local_requests.h"

namespace schaltix::bridge {

namespace {

const char* actionWord(CardAction action) {
  switch (action) {
    case CardAction::readRelays:
      return "status";
    case CardAction::switchOn:
      return "on";
    case CardAction::switchOff:
      return "off";
    case CardAction::toggleOnce:
      return "toggle";
    case CardAction::setRelays:
      return "set";
    case CardAction::pulseOn:
      return "pulse";
    case CardAction::setUpRing:
      return "scan";
    case CardAction::readOptions:
      return "options";
    case CardAction::setOptions:
      return "options set";
    case CardAction::pulseOff:
      return "pulse end";
  }
  return "?";
}

}  // namespace

std::string askedText(const LocalRequest& request, const card::ActionResult& result) {
  char data[8];
  std::snprintf(data, sizeof data, "0x%02X", request.relays);
  std::string text = request.who.program + " pid " + std::to_string(request.who.pid) + " uid " +
                     std::to_string(request.who.uid) + ": " + actionWord(request.action);
  if (request.action != CardAction::readRelays && request.action != CardAction::setUpRing &&
      request.action != CardAction::readOptions)
    text += std::string(" ") + data;
  text += card::confirmed(result)
              ? ": confirmed"
              : ": not confirmed" +
                    (result.detail.empty() ? std::string() : " (" + result.detail + ")");
  // An option byte goes out as the card says it is.
  if (request.action == CardAction::readOptions && card::confirmed(result))
    for (const card::CardReply& reply : result.cards) {
      std::snprintf(data, sizeof data, "0x%02X", reply.data);
      text += ", card " + std::to_string(reply.address) + " options " + data;
    }
  return text;
}

namespace {

card::ActionResult lineGone(const std::string& why) {
  card::ActionResult result;
  result.outcome = card::Outcome::lineFailed;
  result.detail = why;
  result.portError.status = PortStatus::hungUp;
  return result;
}

}  // namespace

void LocalBook::answer(const LocalWork& work, LocalFate fate, card::ActionResult result,
                       const std::string& why, const card::ActionResult& ring) {
  if (work.request.token == 0) return;
  LocalAnswer a;
  a.token = work.request.token;
  a.fate = fate;
  a.ring = ring;
  a.result = std::move(result);
  a.why = why;
  answers.push_back(std::move(a));
}

void LocalBook::refuseWaiting(const std::string& why, bool lineDown,
                              const card::ActionResult& ring) {
  for (const LocalWork& w : queue) {
    answer(w, LocalFate::notDone, {}, why, ring);
    if (lineDown && !answers.empty() && answers.back().token == w.request.token)
      answers.back().lineDown = true;
  }
  queue.clear();
}

void LocalBook::answerWaiting(const card::ActionResult& setup) {
  for (const LocalWork& w : queue) answer(w, LocalFate::done, setup, "", setup);
  queue.clear();
}

void LocalBook::abandonRunning(const std::string& why, bool wasOut,
                               const card::ActionResult& ring) {
  if (!running) return;
  const LocalWork w = std::move(*running);
  running.reset();
  answer(w, wasOut ? LocalFate::unknown : LocalFate::notDone, {}, why, ring);
}

void LocalBook::lineLost(const std::string& why, const card::ActionResult& ring) {
  refuseWaiting("the bridge lost its line to the cards", true, ring);
  for (LocalWork& w : pulses)
    if (!w.ended) w.ended = lineGone("the line to the cards is lost: " + why);
  for (const LocalWork& w : pulses) answer(w, LocalFate::done, *w.ended, "", ring);
  pulses.clear();
}

void LocalBook::pulseEnded(const std::vector<Pulse>& all, const card::ActionResult& result) {
  for (const Pulse& p : all) {
    if (!p.running || p.owner == 0) continue;
    for (LocalWork& w : pulses)
      if (w.request.token == p.owner) w.ended = result;
  }
}

}  // namespace schaltix::bridge
