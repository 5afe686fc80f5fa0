// One conversation with the ring as a machine: the setup frame or one command frame, its
// answers put back together from bytes in pieces of any size and checked, and a spoilt answer
// read to its end. Fed with what the port did and the time, it never waits itself, so that a
// blocking program and an event loop drive the same checks (card_client.h says what they are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "card/card_client.h"
#include "card/line_step.h"
#include "relay/relay_frame.h"

namespace schaltix::card {

class Conversation {
 public:
  enum class Kind { setup, exchange };

  // `answerDelayMs` is what the port knows of the ring's delay before it answers.
  static Conversation setup(std::uint32_t inactivityMs, std::uint32_t answerDelayMs);
  static Conversation exchange(std::uint8_t command, std::uint8_t address, std::uint8_t data,
                               std::uint32_t inactivityMs, std::uint32_t answerDelayMs);

  LineStep step() const;
  // After the purge or the write that step() asked for.
  void portDone(const PortError& error, std::int64_t nowMs);
  // After a read: its failure, or the bytes that came (at most step().atMost), or none at all
  // once the deadline has passed.
  void readDone(const PortError& error, std::string_view bytes, std::int64_t nowMs);

  bool finished() const { return stage_ == Stage::ended; }
  Kind kind() const { return kind_; }
  // Once finished: for a setup, `replies` are the cards in ring order with their firmware.
  const CardExchange& result() const { return result_; }
  // What the ring's answer delay is known to be now: a setup measures it anew.
  std::uint32_t answerDelayMs() const { return answerDelayMs_; }

 private:
  enum class Stage { purging, writing, firstByte, reading, draining, ended };

  // A ring of 255 cards answers a setup frame with 256 frames; more than that is no card.
  static constexpr std::size_t kMostBytes = 4 * 260;
  // Past the inactivity wait, the first byte is waited for in steps this long, so that the
  // step it came in says how late it was.
  static constexpr std::uint32_t kStepMs = 20;

  Conversation(Kind kind, RelayFrame sent, std::uint32_t inactivityMs, std::uint32_t firstWaitMs,
               std::uint32_t answerDelayMs);

  void frameCame(const RelayFrame& frame, std::int64_t nowMs);
  void setupFrame(const RelayFrame& frame, std::int64_t nowMs);
  void exchangeFrame(const RelayFrame& frame, std::int64_t nowMs);
  void expectNextFrame(std::int64_t nowMs);
  void end(CardStatus status, const char* detail);
  void portFailed(const PortError& error, const char* detail);
  void spoil(CardStatus status, const char* detail, std::int64_t nowMs);
  void silence();

  Kind kind_;
  RelayFrame sent_;
  std::uint32_t inactivityMs_;
  std::uint32_t firstWaitMs_;
  std::uint32_t answerDelayMs_;
  Stage stage_ = Stage::purging;
  CardExchange result_;
  std::int64_t deadlineMs_ = 0;
  // The first byte's wait: the steps that passed silent, and the one under way.
  std::uint32_t waitedMs_ = 0;
  std::uint32_t stepMs_ = 0;
  std::uint32_t lateFirstByteMs_ = 0;
  char bytes_[4] = {};
  std::size_t have_ = 0;   // of the frame under way
  std::size_t taken_ = 0;  // bytes read in all
  // A spoilt answer: what the conversation comes to once the rest has been dropped.
  CardStatus spoiltStatus_ = CardStatus::badAnswer;
  const char* spoiltDetail_ = "";
  std::uint32_t drainSilenceMs_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace schaltix::card
