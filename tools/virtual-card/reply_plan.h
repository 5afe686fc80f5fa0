// What the ring puts on the line toward the computer for each frame, and when: its answer
// with the faults it was asked for, each byte with the moment it has reached the computer.
// Pure, so that the faults and the pacing can be checked without a pseudo-terminal.
//
// Timing with --wire: a frame is taken in when its fourth byte has been read. Each card of
// the ring adds one frame time (4 bytes at 10 bits and 19200 baud: the frame's way into
// it) and its processing time; then the answer's bytes follow one another at 0.52 ms, byte
// i due when it has wholly arrived. With N cards and processing P the first byte is due
// N * (P + 2.08 ms) + 0.52 ms after the frame. Replies passing the later cards are not
// slowed further. Without --wire every answer is due at once, as one write. --late adds
// its time on top. The line carries one answer after the other: a frame that comes while
// earlier answers are still on their way waits for them.
#pragma once

#include <cstdint>
#include <vector>

#include "card_chain.h"
#include "card_options.h"

namespace vcard {

inline constexpr double kByteSeconds = 10.0 / 19200;

struct Departure {
  double at;  // seconds, on the clock the frames were received by
  std::uint8_t byte;
};

struct ReplyPlan {
  int number = 0;                     // the frame's count, from 1
  bool corrupted = false;             // the frame reached the ring with its check byte spoiled
  bool answerSpoiled = false;         // its answer's first check byte was spoiled on the way back
  Frame seen{};                       // the frame as the ring took it
  std::vector<std::uint8_t> garbage;  // random bytes ahead of the answer
  std::vector<std::uint8_t> answer;   // what comes back, after --silent and --reply-bytes
  std::vector<std::uint8_t> lost;     // what would have come back, had it not been dropped
  std::vector<std::uint8_t> relays;   // every card's relays after the frame, card 1 first
  std::vector<Departure> line;        // garbage and answer with the time each is due
};

class ReplyPlanner {
 public:
  explicit ReplyPlanner(const CardOptions& options);

  // The bytes waiting toward the computer at start (--stale): the ring's answer to a setup
  // frame, repeated to the length asked, as a run that gave up too early leaves behind.
  // Worked out on a copy of the ring, which stays as it was.
  std::vector<std::uint8_t> staleBytes() const;

  // Executes the frame, received at `at` seconds, and says what goes out for it.
  ReplyPlan receive(const Frame& frame, double at);

  const Chain& chain() const { return chain_; }

  // The ring's power goes and comes back: every card forgets its address, relays and options.
  void powerCut() {
    for (Card& card : chain_.cards) card = Card{};
  }

 private:
  std::uint8_t randomByte();

  CardOptions options_;
  Chain chain_;
  int frames_ = 0;
  std::uint32_t random_;
  double lineFree_ = 0;  // when the last byte planned so far is due
};

}  // namespace vcard
