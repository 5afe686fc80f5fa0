/*
 * Runs each frame through the simulated chain, then applies the configured faults to the answer
 * and gives each remaining byte a due time. The chain, frame count, random state and line-free
 * time carry over between calls, so frames must be passed in the order they arrive.
 */
#include "reply_plan.h"

#include <algorithm>

namespace vcard {

namespace {

bool listed(const std::vector<int>& numbers, int number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

std::vector<std::uint8_t> bytesOf(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> bytes;
  for (const Frame& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
  return bytes;
}

// Spreads seeds that differ in one bit over the whole state; xorshift needs it non-zero.
std::uint32_t firstState(std::uint32_t seed) {
  std::uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  x ^= x >> 16;
  return x != 0 ? x : 1;
}

}  // namespace

ReplyPlanner::ReplyPlanner(const CardOptions& options)
    : options_(options), chain_(makeChain(options.cards)), random_(firstState(options.seed)) {
  for (Card& card : chain_.cards) card.relays = options.state;
}

std::vector<std::uint8_t> ReplyPlanner::staleBytes() const {
  std::vector<std::uint8_t> bytes;
  if (options_.stale == 0) return bytes;
  Chain copy = chain_;
  const std::vector<std::uint8_t> setupAnswer =
      bytesOf(runThroughChain(copy, makeFrame(kSetupCommand, 1, 1)));
  while (bytes.size() < static_cast<std::size_t>(options_.stale))
    bytes.push_back(setupAnswer[bytes.size() % setupAnswer.size()]);
  return bytes;
}

std::uint8_t ReplyPlanner::randomByte() {
  // Xorshift never turns a non-zero state into zero, so garbage repeats exactly for the same seed
  // and frames.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  return static_cast<std::uint8_t>(random_ >> 24);
}

ReplyPlan ReplyPlanner::receive(const Frame& frame, double at) {
  ReplyPlan plan;
  plan.number = ++frames_;
  plan.seen = frame;
  plan.corrupted = listed(options_.corrupt, plan.number);
  if (plan.corrupted) plan.seen[3] ^= 0xff;

  std::vector<std::uint8_t> answer = bytesOf(runThroughChain(chain_, plan.seen));
  for (const Card& card : chain_.cards) plan.relays.push_back(card.relays);
  // Cleared only after the chain has run, so the cards still switch although nothing comes back.
  if (options_.silent) answer.clear();
  if (options_.replyBytes && answer.size() > static_cast<std::size_t>(*options_.replyBytes))
    answer.resize(static_cast<std::size_t>(*options_.replyBytes));
  // A dropped reply returns before garbage and timing: it takes no line time and draws no random
  // bytes.
  if (listed(options_.dropReply, plan.number)) {
    plan.lost = std::move(answer);
    return plan;
  }
  plan.answer = std::move(answer);
  if (plan.answer.empty()) return plan;
  // An answer cut below four bytes has no check byte to flip, so it stays unmarked.
  if (listed(options_.spoilAnswer, plan.number) && plan.answer.size() >= 4) {
    plan.answerSpoiled = true;
    plan.answer[3] ^= 0xff;
  }
  for (int i = 0; i < options_.garbage; ++i) plan.garbage.push_back(randomByte());

  const int cards = static_cast<int>(chain_.cards.size());
  const double ring =
      options_.wire ? cards * (options_.processingMs * 1e-3 + 4 * kByteSeconds) : 0.0;
  // Two cards at 1 ms processing give a ring time of about 6.17 ms; if earlier bytes are due later
  // than that, their end is the start instead.
  const double start = std::max(at + options_.lateMs * 1e-3 + ring, lineFree_);
  const double pace = options_.wire ? kByteSeconds : 0.0;
  double due = start;
  for (const auto* part : {&plan.garbage, &plan.answer})
    for (const std::uint8_t byte : *part) {
      // Added before the push because a byte is due once it has wholly arrived; with zero pace all
      // share one time.
      due += pace;
      plan.line.push_back({due, byte});
    }
  lineFree_ = due;
  return plan;
}

}  // namespace vcard
