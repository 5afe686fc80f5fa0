// A ring of virtual cards on a fake line, with a fault chosen for any frame of a run: each
// frame is answered one frame time (2.1 ms at 19200 baud) after it was written, as the cards
// of the ring would answer it, unless its fault says otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "card_chain.h"
#include "fake_port.h"

namespace schaltix::testing {

// What the ring does with one frame of the run, counted from 1.
enum class Fault {
  lostOnTheWay,     // never reaches a card
  answerLost,       // taken, but its answer never comes back
  corrupted,        // reaches the ring with a wrong check byte, so the first card rejects it
  firstCardOnly,    // taken by the first card, then lost before the second
  firstAnswerOnly,  // of all that comes back, the first frame alone
};

class ScriptedRing {
 public:
  ScriptedRing(FakeLine& line, int cards) : chain(vcard::makeChain(cards)), line_(line) {
    line_.onWrite = [this](const std::string& bytes) { answer(bytes); };
  }
  ~ScriptedRing() { line_.onWrite = nullptr; }
  ScriptedRing(const ScriptedRing&) = delete;
  ScriptedRing& operator=(const ScriptedRing&) = delete;

  std::uint8_t relays(std::size_t card = 1) const { return chain.cards.at(card - 1).relays; }

  // The frames written, as "02 01 00 03", from the `from`th on (1 is the first).
  std::vector<std::string> frames(std::size_t from = 1) const {
    std::vector<std::string> shown;
    for (std::size_t n = from - 1; n < line_.writes.size(); ++n) {
      std::string text;
      for (const unsigned char c : line_.writes[n]) {
        char digits[4];
        std::snprintf(digits, sizeof digits, text.empty() ? "%02x" : " %02x", c);
        text += digits;
      }
      shown.push_back(text);
    }
    return shown;
  }

  vcard::Chain chain;
  std::map<int, Fault> faults;
  std::function<void(int frame)> onFrame;  // before the ring sees it
  bool silent = false;
  int frameCount = 0;

 private:
  void answer(const std::string& bytes) {
    if (bytes.size() != 4) return;
    ++frameCount;
    vcard::Frame frame{};
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(bytes[i]);
    if (onFrame) onFrame(frameCount);
    const auto found = faults.find(frameCount);
    const bool faulty = found != faults.end();
    if (faulty && found->second == Fault::lostOnTheWay) return;
    if (faulty && found->second == Fault::corrupted) frame[3] ^= 0x55;
    if (faulty && found->second == Fault::firstCardOnly) {
      vcard::Chain first{{chain.cards.front()}};
      vcard::runThroughChain(first, frame);
      chain.cards.front() = first.cards.front();
      return;
    }
    const auto back = vcard::runThroughChain(chain, frame);
    if (silent || (faulty && found->second == Fault::answerLost)) return;
    std::string out;
    for (const vcard::Frame& f : back) out.append(f.begin(), f.end());
    if (faulty && found->second == Fault::firstAnswerOnly) out.resize(4);
    line_.arrive(out, 2100);
  }

  FakeLine& line_;
};

}  // namespace schaltix::testing
