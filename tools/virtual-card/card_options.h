// What the virtual card is asked to be, from its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vcard {

struct CardOptions {
  int cards = 1;
  int wineCom = 0;  // 0: no COM port link
  bool silent = false;
  std::optional<int> replyBytes;  // each answer cut short to this many bytes
  bool vanishAfterSetup = false;
  std::string logPath;
  bool ascii = false;
  bool help = false;

  // Faults and timing. Frames are counted from 1, every four bytes from the computer.
  bool wire = false;             // answers paced as at 19200 baud, after each card's processing
  int processingMs = 1;          // a card's time to act on a frame; counts with `wire` only
  std::vector<int> dropReply;    // frames executed whose answer never comes back
  std::vector<int> corrupt;      // frames that reach the ring with a wrong check byte
  std::vector<int> spoilAnswer;  // frames whose answer comes back with its first check byte wrong
  int lateMs = 0;                // every answer held back this long
  int garbage = 0;               // random bytes ahead of every answer
  std::uint32_t seed = 1;        // for those bytes, so that a run can be repeated
  std::uint8_t state = 0;        // every card's relays at start
  int stale = 0;                 // bytes waiting toward the computer before any frame
};

struct ParsedOptions {
  std::string error;  // empty when the command line was understood
  CardOptions options;
};

ParsedOptions parseOptions(const std::vector<std::string>& arguments);

extern const char kUsage[];

}  // namespace vcard
