#include "card_options.h"

#include <cerrno>
#include <cstdlib>

namespace vcard {

const char kUsage[] =
    "usage: virtual-card [options]\n"
    "Plays a chain of relay cards on a pseudo-terminal and draws their relays after\n"
    "every frame it receives. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --cards N             cards in the chain, 1 to 255 (default 1)\n"
    "  --wine-com N          serve as COM port N of the Wine prefix in WINEPREFIX\n"
    "  --silent              receive and switch, but never answer\n"
    "  --reply-bytes N       cut every answer short to N bytes\n"
    "  --vanish-after-setup  answer the setup frame, then leave the line\n"
    "  --log FILE            write every frame with its time and the line settings\n"
    "  --ascii               draw with plain ASCII even on a UTF-8 terminal\n";

namespace {

bool readNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  CardOptions& o = parsed.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    const std::string value = hasValue ? arguments[i + 1] : std::string();
    int number = 0;
    if (option == "--silent") {
      o.silent = true;
    } else if (option == "--vanish-after-setup") {
      o.vanishAfterSetup = true;
    } else if (option == "--ascii") {
      o.ascii = true;
    } else if (option == "--help" || option == "-h") {
      o.help = true;
    } else if (option == "--cards" && readNumber(value, 1, 255, number)) {
      o.cards = number;
      ++i;
    } else if (option == "--wine-com" && readNumber(value, 1, 255, number)) {
      o.wineCom = number;
      ++i;
    } else if (option == "--reply-bytes" && readNumber(value, 0, 1 << 20, number)) {
      o.replyBytes = number;
      ++i;
    } else if (option == "--log" && hasValue && !value.empty()) {
      o.logPath = value;
      ++i;
    } else {
      parsed.error = "virtual-card: unknown option or bad value at '" + option + "'";
      return parsed;
    }
  }
  return parsed;
}

}  // namespace vcard
