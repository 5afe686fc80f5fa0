// What the virtual card is asked to be, from its command line.
#pragma once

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
};

struct ParsedOptions {
  std::string error;  // empty when the command line was understood
  CardOptions options;
};

ParsedOptions parseOptions(const std::vector<std::string>& arguments);

extern const char kUsage[];

}  // namespace vcard
