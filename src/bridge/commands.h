// What a message on one of the bridge's topics asks for, read strictly: a topic or payload
// that is not exactly one of the commands is an error in words, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/relay_rules_cover.h"

namespace schaltix::bridge {

enum class CommandKind {
  setRelays,  // the card's relays = `relays`
  switchOn,   // the relays whose bits are set
  switchOff,
  toggle,
  pulse,   // `relays` to `pulseState` for `pulseMs`, then the opposite
  read,    // card<N>/get
  rescan,  // bridge/request/rescan
  poll,    // bridge/request/poll
  remove,  // bridge/request/remove: `card`'s entities and retained topics go
  cover,   // card<N>/cover/<name>/set: `cover` asked `move`
};

enum class PulseState { on, off, toggle };

struct Command {
  CommandKind kind = CommandKind::read;
  std::uint8_t card = 0;  // 1-255; 0 for the bridge's requests but remove
  std::uint8_t relays = 0;
  PulseState pulseState = PulseState::on;
  std::uint32_t pulseMs = 0;
  std::string id;  // empty: none given
  std::string cover;
  CoverCommand move;
};

enum class TopicKind {
  command,  // one of the commands; see `command` or `error`
  output,   // a topic the bridge publishes itself: not a command, and not worth an answer
  unknown,  // under the bridge's topics, but none of them
};

struct ParsedCommand {
  TopicKind topic = TopicKind::unknown;
  std::string error;  // empty when `command` holds what was asked
  Command command;
};

// Payloads longer than this are refused unread.
constexpr std::size_t kMaxPayload = 1024;
constexpr std::size_t kMaxIdLength = 128;
// A pulse lasts one millisecond to a day.
constexpr double kMaxPulseSeconds = 86400;

// `levels`: the topic after "<base>/<id>/".
ParsedCommand parseCommand(std::string_view levels, std::string_view payload);

}  // namespace schaltix::bridge
