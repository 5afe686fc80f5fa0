/*
 * Turns the command line into a CardOptions record, one argument at a time, and stops at the first
 * one it cannot use. Numbers go through one strict reader, each option with its own range, so a
 * bad value and an unknown option end in the same error branch. Options left out keep the defaults
 * of the struct; a repeated one replaces its earlier value, except the lists of frame numbers,
 * which grow. The usage text is kept here too, but printing it is left to the caller.
 */
#include "card_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vcard {

// The limits and defaults told here are only text: parseOptions enforces the limits and
// CardOptions sets the defaults, so a change there has to be repeated here.
const char kUsage[] =
    "usage: virtual-card [options]\n"
    "Plays a chain of relay cards on a pseudo-terminal and draws their relays after\n"
    "every frame it receives. Stops on SIGINT or SIGTERM; SIGUSR1 cuts the ring's\n"
    "power for a moment (every card forgets its address, relays and options).\n"
    "\n"
    "  --cards N             cards in the chain, 1 to 255 (default 1)\n"
    "  --wine-com N          serve as COM port N of the Wine prefix in WINEPREFIX\n"
    "  --state BYTE          every card's relays at start, decimal or 0x hex (default 0)\n"
    "  --log FILE            write every frame with its time and the line settings, the\n"
    "                        answer, and every card's relays after it\n"
    "  --ascii               draw with plain ASCII even on a UTF-8 terminal\n"
    "\n"
    "Faults and timing (frames are counted from 1, every 4 bytes from the computer):\n"
    "  --silent              receive and switch, but never answer\n"
    "  --reply-bytes N       cut every answer short to N bytes\n"
    "  --vanish-after-setup  answer the setup frame, then leave the line\n"
    "  --wire                pace answers as at 19200 baud (0.52 ms a byte); each card\n"
    "                        adds its processing time and one frame time (2.08 ms)\n"
    "  --processing MS       a card's processing time with --wire (default 1)\n"
    "  --late MS             hold every answer back MS after its frame; answers keep\n"
    "                        their order\n"
    "  --drop-reply N        execute frame N but lose all that comes back for it\n"
    "  --corrupt N           frame N reaches the ring with a wrong check byte\n"
    "  --spoil-answer N      frame N is executed, but the first frame of its answer\n"
    "                        reaches the computer with a wrong check byte, and the rest\n"
    "                        of the answer follows it (noise on the way back)\n"
    "                        (--drop-reply, --corrupt and --spoil-answer may be given\n"
    "                        more than once)\n"
    "  --garbage N           N random bytes on the line ahead of every answer\n"
    "  --seed N              seed for those bytes (default 1: every run the same)\n"
    "  --stale N             N bytes waiting toward the computer at start: the ring's\n"
    "                        answer to a setup frame, repeated, as if left from a run\n";

namespace {

// Digits only (no sign, no spaces), decimal or with `hex` also 0x-prefixed.
bool readNumber(const std::string& text, long low, long high, long& value, bool hex = false) {
  // A bare 0x is too short to count as hex; it is read as decimal, stops at the x and is refused.
  const bool prefixed =
      hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (prefixed ? 2 : 0);
  // A fixed base 10 keeps leading zeros harmless: 010 is ten, not octal eight.
  const int base = prefixed ? 16 : 10;
  // strtol would skip a leading space and accept a sign, so both are turned away first, even
  // behind the prefix: 0x-5 fails. An empty text, which is what a missing value becomes, ends here
  // as well.
  if (*digits == '\0' || *digits == ' ' || *digits == '+' || *digits == '-') return false;
  char* end = nullptr;
  // strtol tells of an overflow through errno and does not reset it on success, so an old error
  // has to be cleared first.
  errno = 0;
  const long number = std::strtol(digits, &end, base);
  // The end test refuses trailing characters, as in 12ms. The caller's number is written only
  // after every test has passed, so a refusal leaves it as it was.
  if (errno != 0 || *end != '\0' || number < low || number > high) return false;
  value = number;
  return true;
}

// The largest byte counts the line is asked to hold: about what a pseudo-terminal buffers.
constexpr long kMostBytes = 4096;

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  CardOptions& o = parsed.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    const std::string value = hasValue ? arguments[i + 1] : std::string();
    long n = 0;
    // Assumed until a branch without a value clears it; it decides whether the loop steps over the
    // next argument.
    bool tookValue = true;
    if (option == "--silent") {
      o.silent = true;
      tookValue = false;
    } else if (option == "--vanish-after-setup") {
      o.vanishAfterSetup = true;
      tookValue = false;
    } else if (option == "--ascii") {
      o.ascii = true;
      tookValue = false;
    } else if (option == "--wire") {
      o.wire = true;
      tookValue = false;
    } else if (option == "--help" || option == "-h") {
      // Parsing goes on, so a bad argument after --help still gives an error, and main reports
      // that instead of the help.
      o.help = true;
      tookValue = false;
    } else if (option == "--cards" && readNumber(value, 1, 255, n)) {
      o.cards = static_cast<int>(n);
    } else if (option == "--wine-com" && readNumber(value, 1, 255, n)) {
      o.wineCom = static_cast<int>(n);
    } else if (option == "--reply-bytes" && readNumber(value, 0, 1 << 20, n)) {
      // Giving 0 still fills the optional, which is not the same as leaving the option out.
      o.replyBytes = static_cast<int>(n);
    } else if (option == "--log" && hasValue && !value.empty()) {
      // The value is taken as it stands, even if it looks like an option: --log --ascii logs to a
      // file named --ascii.
      o.logPath = value;
    } else if (option == "--processing" && readNumber(value, 0, 10'000, n)) {
      o.processingMs = static_cast<int>(n);
    } else if (option == "--late" && readNumber(value, 0, 600'000, n)) {
      o.lateMs = static_cast<int>(n);
    } else if (option == "--drop-reply" && readNumber(value, 1, INT_MAX, n)) {
      // The INT_MAX limit above means the narrowing to int loses nothing.
      o.dropReply.push_back(static_cast<int>(n));
    } else if (option == "--corrupt" && readNumber(value, 1, INT_MAX, n)) {
      o.corrupt.push_back(static_cast<int>(n));
    } else if (option == "--spoil-answer" && readNumber(value, 1, INT_MAX, n)) {
      o.spoilAnswer.push_back(static_cast<int>(n));
    } else if (option == "--garbage" && readNumber(value, 0, kMostBytes, n)) {
      o.garbage = static_cast<int>(n);
    } else if (option == "--seed" && readNumber(value, 0, 0xffff'ffffL, n, true)) {
      o.seed = static_cast<std::uint32_t>(n);
    } else if (option == "--state" && readNumber(value, 0, 255, n, true)) {
      o.state = static_cast<std::uint8_t>(n);
    } else if (option == "--stale" && readNumber(value, 0, kMostBytes, n)) {
      o.stale = static_cast<int>(n);
    } else {
      // The range is part of each condition, so --cards 300 fails its own branch, matches none of
      // the others and lands here. Options read before it stay set in the result.
      parsed.error = "virtual-card: unknown option or bad value at '" + option + "'";
      return parsed;
    }
    // For --cards 3 --wire, i goes from 0 to 1 here and the loop moves it on to 2.
    if (tookValue) ++i;
  }
  return parsed;
}

}  // namespace vcard
