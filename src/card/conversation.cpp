#include "card/conversation.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace schaltix::card {

namespace {

constexpr std::uint8_t kSetupCommand = 1;
constexpr std::uint8_t kErrorReply = 255;
constexpr std::size_t kMostCards = 255;

// Each card reads a whole frame before it acts on it and passes on what comes out, so a frame
// reaches the computer again after a frame time and a card's processing for every card of the
// ring: for 255 cards at 19200 baud and about a millisecond each, some 790 ms. The setup frame
// is waited for that long and a quarter more, and never less than the second a one-shot run
// gives its setup, since nothing is known of the ring yet.
constexpr std::uint32_t kFrameUs = 4 * 10 * 1000000 / 19200;
constexpr std::uint32_t kCardProcessingUs = 1000;
constexpr std::uint32_t kFullRingMs = kMostCards * (kFrameUs + kCardProcessingUs) / 1000;
constexpr std::uint32_t kSetupAnswerWaitMs = std::max<std::uint32_t>(1000, kFullRingMs * 5 / 4);

std::uint8_t replyCode(std::uint8_t command) { return static_cast<std::uint8_t>(255 - command); }

// A ring that was slow to answer its setup is as slow with every frame: later conversations
// wait for their first byte what it took then and half as long again, and never less than a
// silent line is waited for anyway.
std::uint32_t answerWaitMs(std::uint32_t answerDelayMs, std::uint32_t inactivityMs) {
  return std::max(inactivityMs, answerDelayMs + answerDelayMs / 2);
}

}  // namespace

Conversation::Conversation(Kind kind, RelayFrame sent, std::uint32_t inactivityMs,
                           std::uint32_t firstWaitMs, std::uint32_t answerDelayMs)
    : kind_(kind),
      sent_(sent),
      inactivityMs_(inactivityMs),
      firstWaitMs_(std::max(firstWaitMs, inactivityMs)),
      answerDelayMs_(answerDelayMs) {}

Conversation Conversation::setup(std::uint32_t inactivityMs, std::uint32_t answerDelayMs) {
  return Conversation(Kind::setup, kInitialisationFrame, inactivityMs, kSetupAnswerWaitMs,
                      answerDelayMs);
}

Conversation Conversation::exchange(std::uint8_t command, std::uint8_t address, std::uint8_t data,
                                    std::uint32_t inactivityMs, std::uint32_t answerDelayMs) {
  return Conversation(Kind::exchange, commandFrame(command, address, data), inactivityMs,
                      answerWaitMs(answerDelayMs, inactivityMs), answerDelayMs);
}

LineStep Conversation::step() const {
  LineStep step;
  switch (stage_) {
    case Stage::purging:
      step.need = Need::purge;
      break;
    case Stage::writing:
      step.need = Need::write;
      step.frame = frameBytes(sent_);
      break;
    case Stage::firstByte:
    case Stage::reading:
      // Only what the frame still lacks: a read that can be filled returns at once
      // everywhere, while Wine lets a larger one run out its whole timeout however much has
      // come.
      step.need = Need::read;
      step.atMost = sizeof bytes_ - have_;
      step.deadlineMs = deadlineMs_;
      break;
    case Stage::draining:
      // A byte at a time, for the reason above: what is left may be any number of bytes.
      step.need = Need::read;
      step.atMost = 1;
      step.deadlineMs = deadlineMs_;
      break;
    case Stage::ended:
      break;
  }
  return step;
}

// Every conversation starts on a quiet line: what is still waiting, a late answer to an
// earlier frame among it, must not be taken for the answer to this one.
void Conversation::portDone(const PortError& error, std::int64_t nowMs) {
  if (stage_ != Stage::purging && stage_ != Stage::writing) return;
  if (failed(error)) {
    portFailed(error, kind_ == Kind::setup ? "the setup frame could not be sent"
                                           : "the frame could not be sent");
    return;
  }
  if (stage_ == Stage::purging) {
    stage_ = Stage::writing;
    return;
  }
  // The first wait starts as any other; only a line still silent then is waited for in steps.
  stage_ = Stage::firstByte;
  stepMs_ = inactivityMs_;
  deadlineMs_ = nowMs + stepMs_;
}

void Conversation::readDone(const PortError& error, std::string_view bytes, std::int64_t nowMs) {
  if (stage_ != Stage::firstByte && stage_ != Stage::reading && stage_ != Stage::draining) return;
  if (failed(error)) {
    portFailed(error, "the port could not be read");
    return;
  }
  if (stage_ == Stage::draining) {
    if (bytes.empty() || ++dropped_ >= kMostBytes) {
      end(spoiltStatus_, spoiltDetail_);
      return;
    }
    deadlineMs_ = nowMs + drainSilenceMs_;
    return;
  }
  if (stage_ == Stage::firstByte) {
    if (bytes.empty()) {
      waitedMs_ += stepMs_;
      if (waitedMs_ >= firstWaitMs_) {
        silence();
        return;
      }
      stepMs_ = std::min(kStepMs, firstWaitMs_ - waitedMs_);
      deadlineMs_ = nowMs + stepMs_;
      return;
    }
    // The step it came in counts whole: a driver that blocks knows no better.
    const std::uint32_t waited = waitedMs_ + stepMs_;
    if (waited > inactivityMs_) lateFirstByteMs_ = waited;
  }
  if (bytes.empty()) {
    silence();
    return;
  }
  const std::size_t take = std::min(bytes.size(), sizeof bytes_ - have_);
  std::memcpy(bytes_ + have_, bytes.data(), take);
  have_ += take;
  taken_ += take;
  if (have_ == sizeof bytes_) {
    have_ = 0;
    frameCame(frameOf(bytes_), nowMs);
    if (stage_ == Stage::ended || stage_ == Stage::draining) return;
  }
  expectNextFrame(nowMs);
}

void Conversation::expectNextFrame(std::int64_t nowMs) {
  stage_ = Stage::reading;
  if (taken_ >= kMostBytes) {
    spoil(CardStatus::badAnswer, "the line does not stop talking", nowMs);
    return;
  }
  deadlineMs_ = nowMs + inactivityMs_;
}

void Conversation::frameCame(const RelayFrame& frame, std::int64_t nowMs) {
  if (kind_ == Kind::setup)
    setupFrame(frame, nowMs);
  else
    exchangeFrame(frame, nowMs);
}

void Conversation::setupFrame(const RelayFrame& frame, std::int64_t nowMs) {
  std::vector<CardReply>& cards = result_.replies;
  // What this ring takes to answer, for every conversation after this one.
  if (cards.empty()) answerDelayMs_ = lateFirstByteMs_;
  // Each card takes the address in the setup frame, answers, and passes the frame on with the
  // address one higher; the last card's comes back to us.
  const auto expected = static_cast<std::uint8_t>(cards.size() + 1);
  if (!checkByteMatches(frame))
    return spoil(CardStatus::badAnswer, "an answer with a wrong check byte", nowMs);
  if (frame.command == kErrorReply)
    return spoil(CardStatus::rejected, "a card rejected the setup frame", nowMs);
  if (frame.command == replyCode(kSetupCommand) && frame.address == expected &&
      cards.size() < kMostCards) {
    cards.push_back({frame.address, frame.data});
    return;
  }
  if (frame.command == kSetupCommand && frame.address == expected &&
      frame.data == kInitialisationFrame.data) {
    // A line looped back without a card returns the setup frame untouched.
    if (cards.empty())
      return end(CardStatus::noAnswer, "the setup frame came back with no card on it");
    return end(CardStatus::ok, "");
  }
  spoil(CardStatus::badAnswer,
        frame.command == replyCode(kSetupCommand) || frame.command == kSetupCommand
            ? "an answer to the setup frame with the wrong address"
            : "an answer to the setup frame with the wrong reply code",
        nowMs);
}

void Conversation::exchangeFrame(const RelayFrame& frame, std::int64_t nowMs) {
  std::vector<CardReply>& replies = result_.replies;
  const bool broadcast = sent_.address == kBroadcastAddress;
  // Cards pass on what is not theirs unchanged: a frame of ours coming back has gone round
  // the whole ring.
  if (frame == sent_) {
    if (!broadcast) return end(CardStatus::noAnswer, "no card has that address");
    if (replies.empty()) return end(CardStatus::noAnswer, "no card took the broadcast");
    return end(CardStatus::ok, "");
  }
  if (!checkByteMatches(frame))
    return spoil(CardStatus::badAnswer, "an answer with a wrong check byte", nowMs);
  // Command 0 is answered with 255 too, as no operation.
  if (frame.command == kErrorReply && sent_.command != 0)
    return spoil(CardStatus::rejected,
                 "the card rejected the frame (a bad frame or an unknown command)", nowMs);
  if (frame.command != replyCode(sent_.command))
    return spoil(CardStatus::badAnswer, "an answer with the wrong reply code", nowMs);
  if (broadcast ? frame.address == kBroadcastAddress : frame.address != sent_.address)
    return spoil(CardStatus::badAnswer, "an answer from the wrong address", nowMs);
  replies.push_back({frame.address, frame.data});
  if (!broadcast) return end(CardStatus::ok, "");
  if (replies.size() > kMostCards)
    return spoil(CardStatus::badAnswer, "more answers than a ring has cards", nowMs);
}

void Conversation::end(CardStatus status, const char* detail) {
  stage_ = Stage::ended;
  result_.status = status;
  result_.detail = detail;
}

void Conversation::portFailed(const PortError& error, const char* detail) {
  result_.portError = error;
  end(CardStatus::portFailed, detail);
}

// Why a conversation ended before the frame it waited for, on a line that fell silent.
void Conversation::silence() {
  const bool none = result_.replies.empty();
  if (kind_ == Kind::setup)
    return end(CardStatus::noAnswer, none ? "no card answered the setup frame"
                                          : "the setup frame did not come back round the ring");
  end(CardStatus::noAnswer,
      none ? "no card answered" : "the broadcast did not come back round the ring");
}

// An answer found wrong part way leaves the rest of it on its way: what the ring still puts
// out is waited for and dropped, so that the next conversation, a retry among them, reads its
// own answer and not the end of this one. A port that fails meanwhile is the result.
void Conversation::spoil(CardStatus status, const char* detail, std::int64_t nowMs) {
  stage_ = Stage::draining;
  spoiltStatus_ = status;
  spoiltDetail_ = detail;
  drainSilenceMs_ = answerWaitMs(answerDelayMs_, inactivityMs_);
  dropped_ = 0;
  deadlineMs_ = nowMs + drainSilenceMs_;
}

}  // namespace schaltix::card
