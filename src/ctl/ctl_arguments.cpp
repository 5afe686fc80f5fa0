#include "ctl/ctl_arguments.h"

#include <cmath>
#include <optional>

#include "card/card_port.h"
#include "text/ascii.h"
#include "text/console_text.h"
#include "text/number_text.h"

namespace schaltix::ctl {

namespace {

struct ActionName {
  std::string_view name;
  Action action;
};

constexpr ActionName kActions[] = {
    {"scan", Action::scan},   {"status", Action::status},   {"on", Action::on},
    {"off", Action::off},     {"toggle", Action::toggle},   {"set", Action::set},
    {"pulse", Action::pulse}, {"options", Action::options},
};

// As typed, but for the bytes that could steer the terminal the message goes to.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += shownAsTyped(text);
  out += '"';
  return out;
}

std::string problem(std::string_view what, std::string_view text, std::string_view why) {
  std::string out(what);
  out += ' ';
  out += quoted(text);
  out += ": ";
  out += why;
  return out;
}

// Digits alone, no sign or space: what a person means by a number on a command line. Values
// beyond `limit` are refused, however many digits they have.
std::optional<std::uint32_t> wholeNumber(std::string_view text, std::uint32_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// 9, 0x09 or 0b00001001.
std::optional<std::uint8_t> byteValue(std::string_view text) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2;
  if (base != 10) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (isDigit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Seconds with an optional fraction, up to `most`, rounded to whole milliseconds.
std::optional<std::uint32_t> milliseconds(std::string_view text, double most) {
  if (text.empty() || !(isDigit(text[0]) || text[0] == '.')) return std::nullopt;
  const DecimalScan scan = scanDecimal(text);
  if (scan.used != text.size() || !(scan.value >= 0 && scan.value <= most)) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(scan.value * 1000));
}

std::optional<int> relayNumber(std::string_view text) {
  const auto number = wholeNumber(text, 8);
  if (!number || *number == 0) return std::nullopt;
  return static_cast<int>(*number);
}

std::uint8_t relayBit(int relay) { return static_cast<std::uint8_t>(1u << (relay - 1)); }

// One argument's relays: "3", "all", "2-5", or such items separated by commas.
std::optional<std::string> addRelays(std::string_view argument, std::uint8_t& relays) {
  constexpr std::string_view kWhy =
      "relays are 1 to 8, all, ranges such as 2-5 and lists such as 1,4";
  std::string_view rest = argument;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item == "all") {
      relays = 0xFF;
    } else if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      const auto first = relayNumber(item.substr(0, dash));
      const auto last = relayNumber(item.substr(dash + 1));
      if (!first || !last) return problem("relay", argument, kWhy);
      if (*first > *last)
        return problem("relay", argument, "a range goes from the lower relay to the higher");
      for (int relay = *first; relay <= *last; ++relay) relays |= relayBit(relay);
    } else if (const auto relay = relayNumber(item)) {
      relays |= relayBit(*relay);
    } else {
      return problem("relay", argument, kWhy);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

bool portIsNameable(std::string_view port, DeviceNaming naming) {
  return !failed(card::portPath(port, naming).error);
}

// "\\.\COM10" is the form Windows' own documentation gives for COM10 and up, and many type it
// for every port: it is the numbered port, which the card library names by its short form.
// Other names in the device namespace stay refused, as the program adds that prefix itself.
std::string_view shortPortName(std::string_view port, DeviceNaming naming) {
  constexpr std::string_view kNamespace = "\\\\.\\";
  if (naming != DeviceNaming::windows || port.substr(0, kNamespace.size()) != kNamespace)
    return port;
  const std::string_view name = port.substr(kNamespace.size());
  if (name.size() <= 3 || !startsWithLetters(name, "COM")) return port;
  for (const char c : name.substr(3))
    if (!isDigit(c)) return port;
  return name;
}

struct Option {
  std::string_view name;  // as given, without any "=value"
  std::optional<std::string_view> value;
};

// "--card=3" is "--card" with "3"; "-c3" is "-c" with "3".
Option splitOption(std::string_view argument) {
  if (argument.size() > 2 && argument[1] != '-') return {argument.substr(0, 2), argument.substr(2)};
  const std::size_t equals = argument.find('=');
  if (argument.size() > 2 && equals != std::string_view::npos)
    return {argument.substr(0, equals), argument.substr(equals + 1)};
  return {argument, std::nullopt};
}

class Reader {
 public:
  explicit Reader(const std::vector<std::string_view>& arguments) : arguments_(arguments) {}

  CommandLine read(DeviceNaming naming) {
    CommandLine line;
    for (std::string_view argument : arguments_) {
      if (argument == "--") break;
      // "/?" is a path on other systems.
      if (argument == "-h" || argument == "--help" ||
          (argument == "/?" && naming == DeviceNaming::windows)) {
        line.outcome = Outcome::help;
        return line;
      }
    }
    for (std::string_view argument : arguments_) {
      if (argument == "--") break;
      if (argument == "-V" || argument == "--version") {
        line.outcome = Outcome::version;
        return line;
      }
    }
    if (!readAll(line.request)) {
      line.error = std::move(error_);
      return line;
    }
    if (operands_.size() == 1 && operands_[0] == "ports") {
      line.outcome = Outcome::ports;
      return line;
    }
    if (!checkOperands(line.request, naming)) {
      line.error = std::move(error_);
      return line;
    }
    line.outcome = Outcome::run;
    return line;
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Options out, operands kept in order.
  bool readAll(Request& request) {
    bool optionsEnd = false;
    for (std::size_t at = 0; at < arguments_.size(); ++at) {
      const std::string_view argument = arguments_[at];
      if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
        operands_.push_back(argument);
        continue;
      }
      if (argument == "--") {
        optionsEnd = true;
        continue;
      }
      const Option option = splitOption(argument);
      if (option.name == "--json") {
        if (option.value) return fail(problem("option", argument, "takes no value"));
        request.json = true;
        continue;
      }
      if (option.name == "-v" || option.name == "--verbose") {
        if (option.value) return fail(problem("option", argument, "takes no value"));
        request.verbose = true;
        continue;
      }
      const bool card = option.name == "-c" || option.name == "--card";
      const bool timeout = option.name == "--timeout";
      const bool seconds = option.name == "--for";
      const bool wait = option.name == "--wait";
      if (!card && !timeout && !seconds && !wait)
        return fail(problem("option", argument, "not an option of schaltixctl"));
      std::string_view value;
      if (option.value) {
        value = *option.value;
      } else if (at + 1 < arguments_.size()) {
        value = arguments_[++at];
      } else {
        return fail(problem("option", argument,
                            card      ? "needs a card number"
                            : timeout ? "needs a number of milliseconds"
                                      : "needs a number of seconds"));
      }
      if (wait) {
        const auto ms = milliseconds(value, kMaxWaitSeconds);
        if (!ms)
          return fail(problem("seconds", value, "a wait is 0 to 86400 seconds, decimals allowed"));
        request.waitMs = *ms;
        continue;
      }
      if (card) {
        const auto number = wholeNumber(value, 255);
        if (!number) return fail(problem("card", value, "cards are 1 to 255, or 0 for every card"));
        request.card = static_cast<std::uint8_t>(*number);
      } else if (timeout) {
        const auto number = wholeNumber(value, kMaxTimeoutMs);
        if (!number || *number == 0)
          return fail(problem("timeout", value, "a timeout is 1 to 60000 milliseconds"));
        request.timeoutMs = *number;
      } else {
        const auto ms = milliseconds(value, kMaxPulseSeconds);
        if (!ms)
          return fail(
              problem("seconds", value, "a pulse lasts 0 to 86400 seconds, decimals allowed"));
        request.pulseMs = *ms;
        pulseTimeGiven_ = true;
      }
    }
    return true;
  }

  bool checkOperands(Request& request, DeviceNaming naming) {
    if (operands_.empty()) return fail("no port given");
    request.port = operands_[0];
    request.portName = shortPortName(request.port, naming);
    if (!portIsNameable(request.portName, naming))
      return fail(problem("port", request.port, "not the name of a serial port"));
    if (operands_.size() < 2) return fail("no action given after the port");
    const std::string_view name = operands_[1];
    bool known = false;
    for (const ActionName& action : kActions) {
      if (action.name == name) {
        request.action = action.action;
        known = true;
      }
    }
    if (!known)
      return fail(problem("action", name,
                          "the actions are scan, status, on, off, toggle, set, pulse and "
                          "options"));
    if (pulseTimeGiven_ && request.action != Action::pulse)
      return fail(problem("option", "--for", "only pulse takes it"));

    const std::vector<std::string_view> rest(operands_.begin() + 2, operands_.end());
    switch (request.action) {
      case Action::scan:
        if (!rest.empty()) return fail(problem("argument", rest[0], "scan takes no arguments"));
        return true;
      case Action::status:
        return readRelays(rest, request);
      case Action::on:
      case Action::off:
      case Action::toggle:
      case Action::pulse:
        if (rest.empty())
          return fail(problem("action", name, "needs relays, such as 1, 2-5, 1,4 or all"));
        return readRelays(rest, request);
      case Action::set:
        if (rest.empty())
          return fail(
              problem("action", name, "needs the relays' byte, such as 9, 0x09 or 0b00001001"));
        if (rest.size() > 1) return fail(problem("argument", rest[1], "set takes one byte"));
        return readByte(rest[0], request);
      case Action::options:
        if (rest.size() > 1)
          return fail(problem("argument", rest[1], "options takes one byte at most"));
        return rest.empty() || readByte(rest[0], request);
    }
    return true;
  }

  bool readRelays(const std::vector<std::string_view>& texts, Request& request) {
    for (std::string_view text : texts)
      if (auto wrong = addRelays(text, request.relays)) return fail(std::move(*wrong));
    return true;
  }

  bool readByte(std::string_view text, Request& request) {
    const auto value = byteValue(text);
    if (!value) return fail(problem("byte", text, "a byte is 0 to 255: 9, 0x09 or 0b00001001"));
    request.hasByte = true;
    request.byte = *value;
    return true;
  }

  const std::vector<std::string_view>& arguments_;
  std::vector<std::string_view> operands_;
  bool pulseTimeGiven_ = false;
  std::string error_;
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments, DeviceNaming naming) {
  return Reader(arguments).read(naming);
}

bool asksForOneRelay(const Request& request) {
  const unsigned relays = request.relays;
  return request.action == Action::status && relays != 0 && (relays & (relays - 1)) == 0;
}

}  // namespace schaltix::ctl
