// Any topic and payload that reach the bridge: reading them must not fault, and what it takes
// as a command must be one the bridge can carry out as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/commands.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

// The input's first line is the topic below "<base>/<id>/", the rest the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view topic = input.substr(0, newline);
  const std::string_view payload =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  using namespace schaltix::bridge;
  const ParsedCommand parsed = parseCommand(topic, payload);
  if (parsed.topic != TopicKind::command || !parsed.error.empty()) return 0;
  const Command& c = parsed.command;
  require(payload.size() <= kMaxPayload);
  require(c.id.size() <= kMaxIdLength);
  const bool ring = c.kind == CommandKind::rescan || c.kind == CommandKind::poll;
  require(ring ? c.card == 0 : c.card >= 1);
  switch (c.kind) {
    case CommandKind::switchOn:
    case CommandKind::switchOff:
    case CommandKind::toggle:
      require(c.relays != 0);
      break;
    case CommandKind::pulse:
      require(c.relays != 0 && (c.relays & (c.relays - 1)) == 0);
      require(c.pulseMs >= 1 && c.pulseMs <= kMaxPulseSeconds * 1000);
      break;
    default:
      break;
  }
  return 0;
}
