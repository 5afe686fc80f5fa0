/*
 * Splits a port text at its first colon into a port name and comma-separated options, and gathers
 * both into one PortSettings. The first four fields count by position: speed, parity, data bits,
 * stop bits. Later fields are matched against a keyword table, in whatever order they come. One
 * unreadable field makes the whole text malformed, and the values gathered so far are dropped.
 * Stop bits left out are worked out after the last field, because they depend on speed and data
 * bits.
 */
#include "serial/device_spec.h"

#include <optional>

#include "serial/port_name.h"
#include "text/ascii.h"
#include "text/number_text.h"

namespace schaltix {

namespace {

// Takes a decimal number that fills the whole text, as strtoul reads it (so the empty
// text is 0).
bool storeNumber(std::string_view text, std::uint32_t& setting) {
  const UnsignedScan scan = scanUnsigned(text);
  // A number with something after it is refused before the setting is touched: "96x" is not taken
  // as 96.
  if (scan.used != text.size()) return false;
  setting = scan.value;
  return true;
}

bool storeStopBits(std::string_view text, StopBits& setting) {
  const DecimalScan scan = scanDecimal(text);
  if (scan.used != text.size()) return false;
  // 1, 1.5 and 2 are exact in binary floating point, so comparing with == is reliable here.
  if (scan.value == 1.0)
    setting = StopBits::one;
  else if (scan.value == 1.5)
    setting = StopBits::oneAndHalf;
  else if (scan.value == 2.0)
    setting = StopBits::two;
  else
    return false;
  return true;
}

// Where the options begin, after the port's name and its colon.
std::optional<std::size_t> colonOf(std::string_view text) {
  // The length is tested first, so "A:1" is malformed although it has a colon, while "A:96" goes
  // on.
  if (text.size() <= 3) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return colon;
}

struct ParityWord {
  std::string_view text;
  Parity parity;
  // False leaves the setting as it is; it does not switch checking off.
  bool checkParity;
};

constexpr ParityWord kParityWords[] = {
    {"N", Parity::none, false}, {"E", Parity::even, false},  {"PE", Parity::even, true},
    {"O", Parity::odd, false},  {"S", Parity::space, false}, {"M", Parity::mark, false},
};

// Each constructor sets one member pointer and leaves the other null. applyKeyword relies on that:
// where number is null, it uses flag unchecked.
struct Keyword {
  constexpr Keyword(std::string_view text, std::uint32_t PortSettings::*number)
      : text(text), number(number) {}
  constexpr Keyword(std::string_view text, bool PortSettings::*flag, bool value)
      : text(text), flag(flag), value(value) {}

  std::string_view text;
  // Either the field begins with the text and a number follows it, or the field is the
  // text and sets a flag to the value.
  std::uint32_t PortSettings::*number = nullptr;
  bool PortSettings::*flag = nullptr;
  bool value = false;
};

// Tried in this order; the first match wins.
constexpr Keyword kKeywords[] = {
    {"CS", &PortSettings::ctsMs},
    {"DS", &PortSettings::dsrMs},
    {"CD", &PortSettings::cdMs},
    {"OP", &PortSettings::openMs},
    {"TB", &PortSettings::txQueue},
    {"RB", &PortSettings::rxQueue},
    {"RS", &PortSettings::suppressRts, true},
    {"LF", &PortSettings::textMode, true},
    {"ASC", &PortSettings::textMode, true},
    {"BIN", &PortSettings::textMode, false},
    {"PE", &PortSettings::checkParity, true},
    {"DT", &PortSettings::keepDtr, true},
    {"FE", &PortSettings::discardOnError, true},
    {"ME", &PortSettings::ignoreErrors, true},
    {"IR", &PortSettings::irq},
};

bool applyParity(std::string_view field, PortSettings& settings) {
  for (const ParityWord& word : kParityWords) {
    if (!sameLetters(field, word.text)) continue;
    settings.parity = word.parity;
    if (word.checkParity) settings.checkParity = true;
    return true;
  }
  return false;
}

bool applyKeyword(std::string_view field, PortSettings& settings) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.number != nullptr) {
      if (!startsWithLetters(field, keyword.text)) continue;
      // A matching prefix settles the field, so "CSx" fails here without trying later keywords.
      // "Cs0" stores 0, and so does a bare "Cs", whose number is the empty text.
      return storeNumber(field.substr(keyword.text.size()), settings.*keyword.number);
    }
    if (sameLetters(field, keyword.text)) {
      settings.*keyword.flag = keyword.value;
      return true;
    }
  }
  return false;
}

struct Options {
  PortSettings settings;
  bool stopBitsGiven = false;
};

// Interprets a non-empty field by its position; false when it does not belong there.
bool applyField(std::string_view field, std::size_t position, Options& options) {
  PortSettings& settings = options.settings;
  switch (position) {
    case 0:
      return storeNumber(field, settings.speed);
    case 1:
      return applyParity(field, settings);
    case 2:
      return storeNumber(field, settings.dataBits);
    case 3:
      // The number is stored without a range check, so callers cannot assume a usual data size.
      options.stopBitsGiven = true;
      return storeStopBits(field, settings.stopBits);
    default:
      return applyKeyword(field, settings);
  }
}

StopBits automaticStopBits(const PortSettings& settings) {
  // The default 300 baud gives one stop bit; 110 baud gives one and a half with 5 data bits and
  // two with 7.
  if (settings.speed > 110) return StopBits::one;
  return settings.dataBits == 5 ? StopBits::oneAndHalf : StopBits::two;
}

}  // namespace

ParsedDeviceSpec parseDeviceSpec(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const ParsedDeviceSpec malformed{1, {}};

  const auto colon = colonOf(text);
  if (!colon) return malformed;
  const auto name = readPortName(text.substr(0, *colon));
  if (!name) return malformed;

  Options options;
  std::string_view rest = text.substr(*colon + 1);
  // Empty fields advance the position too: in "COM1:9600,,8" the 8 is at position 2, data bits,
  // and parity stays even.
  for (std::size_t position = 0;; ++position) {
    const std::size_t start = rest.find_first_not_of(kBlanks);
    // Nothing but blanks left ends the options without an error, so "COM1:" and a trailing comma
    // are both accepted.
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);

    const std::size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    const std::size_t last = field.find_last_not_of(kBlanks);
    // Leading blanks are already gone, so npos here means that the field starts at its own comma
    // and is empty.
    field = last == std::string_view::npos ? std::string_view{} : field.substr(0, last + 1);
    // An empty field leaves its setting at the default.
    if (!field.empty() && !applyField(field, position, options)) return malformed;

    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  PortSettings& settings = options.settings;
  if (!options.stopBitsGiven) settings.stopBits = automaticStopBits(settings);
  settings.port = name->port;
  settings.deviceName = name->deviceName;
  return {0, settings};
}

}  // namespace schaltix
