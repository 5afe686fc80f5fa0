// schaltixctl's command line, read into a record: the port, the action and its relays or byte,
// and the options. Pure: it never prints, opens or exits, so a bad line sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port.h"

namespace schaltix::ctl {

enum class Action { scan, status, on, off, toggle, set, pulse, options };

constexpr std::uint32_t kDefaultTimeoutMs = 250;
constexpr std::uint32_t kMaxTimeoutMs = 60000;
constexpr std::uint32_t kDefaultPulseMs = 1000;
constexpr double kMaxPulseSeconds = 86400;
// How long a run waits for the port while other runs or programs hold it.
constexpr std::uint32_t kDefaultWaitMs = 5000;
constexpr double kMaxWaitSeconds = 86400;

struct Request {
  std::string_view port;  // as typed, for the messages
  // The name the card library opens it by: `port`, or on Windows "COM10" for "\\.\COM10".
  std::string_view portName;
  Action action = Action::status;
  std::uint8_t relays = 0;  // the relays named, bit 0 being K1
  bool hasByte = false;     // set BYTE, options BYTE
  std::uint8_t byte = 0;
  std::uint8_t card = 1;  // 0: every card, as a broadcast
  bool json = false;
  bool verbose = false;  // say on stderr which way the request went
  std::uint32_t timeoutMs = kDefaultTimeoutMs;
  std::uint32_t pulseMs = kDefaultPulseMs;
  std::uint32_t waitMs = kDefaultWaitMs;
};

// `ports` is the word alone: a port of that name is still named with an action after it.
enum class Outcome { run, help, version, ports, usageError };

struct CommandLine {
  Outcome outcome = Outcome::usageError;
  std::string error;  // for a usage error: the argument and what is wrong with it
  Request request;
};

// The arguments after the program's name. -h (and on Windows /?) and -V win over anything else
// on the line; the other options may stand anywhere before "--". The port must be one this
// system can name.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments, DeviceNaming naming);

// "status" with exactly one relay answers "on" or "off" alone.
bool asksForOneRelay(const Request& request);

}  // namespace schaltix::ctl
