// The card's log: one line per event, "t=<seconds> <field>=<value> ...", for the tests to
// read back. The lines, in the order they come:
//   device=/dev/pts/N cards=N <line settings>    at start
//   stale=HEX                                    the bytes put on the line at start
//   rx=HEX <line settings>                       a frame from the computer, as received
//   corrupted=HEX                                the same frame as the ring took it
//   relays=09,00,80                              every card's relays after it, card 1 first
//   lost=HEX                                     its answer, dropped
//   garbage=HEX                                  random bytes, once they are on the line
//   tx=HEX                                       the answer, once its last byte is on the line
//   rx-partial=HEX, vanished, stopped            at the end
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vcard {

// "0a1bff", or with a separator "0a 1b ff".
std::string hexText(const std::uint8_t* bytes, std::size_t count, const char* separator = "");
std::string hexText(const std::vector<std::uint8_t>& bytes, const char* separator = "");

// "relays=09,00,80"
std::string relaysField(const std::vector<std::uint8_t>& relays);

// Seconds on the clock that frames and answers are timed by.
double now();

class FrameLog {
 public:
  explicit FrameLog(const std::string& path);  // no log for an empty path
  ~FrameLog();
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  bool failed(const std::string& path) const { return !path.empty() && file_ == nullptr; }

  void line(const std::string& text);

 private:
  std::FILE* file_;
};

}  // namespace vcard
