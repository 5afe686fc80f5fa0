#include "bridge/relay_rules_interlock.h"

#include <algorithm>

namespace schaltix::bridge {

namespace {

int count(std::uint8_t relays) {
  int n = 0;
  for (; relays != 0; relays = static_cast<std::uint8_t>(relays & (relays - 1))) ++n;
  return n;
}

}  // namespace

std::string relayList(std::uint8_t relays) {
  std::vector<std::string> numbers;
  for (int relay = 1; relay <= 8; ++relay)
    if (relays & (1u << (relay - 1))) numbers.push_back(std::to_string(relay));
  if (numbers.empty()) return "no relay";
  if (numbers.size() == 1) return "relay " + numbers[0];
  std::string text = "relays " + numbers[0];
  for (std::size_t i = 1; i + 1 < numbers.size(); ++i) text += ", " + numbers[i];
  return text + " and " + numbers.back();
}

InterlockPlan planInterlock(const std::vector<std::uint8_t>& groups, std::int64_t pauseMs,
                            std::uint8_t confirmed, const Ask& ask, std::int64_t nowMs,
                            const OffTimes& offAt) {
  InterlockPlan plan;
  // What the command asks on, and the byte it would leave on the card without the rule.
  std::uint8_t askedOn = 0;
  std::uint8_t wanted = confirmed;
  switch (ask.kind) {
    case AskKind::set:
      askedOn = ask.relays;
      wanted = ask.relays;
      break;
    case AskKind::on:
      askedOn = ask.relays;
      wanted = static_cast<std::uint8_t>(confirmed | ask.relays);
      break;
    case AskKind::off:
      wanted = static_cast<std::uint8_t>(confirmed & ~ask.relays);
      break;
    case AskKind::toggle:
      askedOn = static_cast<std::uint8_t>(ask.relays & ~confirmed);
      wanted = static_cast<std::uint8_t>(confirmed ^ ask.relays);
      break;
  }
  for (const std::uint8_t group : groups) {
    if (count(askedOn & group) >= 2) {
      plan.refused = true;
      plan.error = relayList(askedOn & group) +
                   " are interlocked: at most one of them may be on; nothing was switched";
      return plan;
    }
  }
  // The one a command asks on wins its group: the others go off first.
  for (const std::uint8_t group : groups) {
    if (count(wanted & group) < 2) continue;
    const auto others = static_cast<std::uint8_t>(wanted & group & ~askedOn);
    wanted = static_cast<std::uint8_t>(wanted & ~others);
    plan.switchedOff |= others;
  }
  if (wanted == confirmed) return plan;
  const auto turnedOn = static_cast<std::uint8_t>(wanted & ~confirmed);
  std::uint8_t held = 0;         // relays that wait for their group's pause
  std::int64_t waitMs = 0;       // how long, after the first frame (or now)
  bool afterFirstFrame = false;  // a member goes off in the first frame: the pause follows it
  for (const std::uint8_t group : groups) {
    const auto newcomer = static_cast<std::uint8_t>(turnedOn & group);
    if (newcomer == 0) continue;
    const auto goingOff = static_cast<std::uint8_t>(confirmed & group & ~wanted);
    if (goingOff != 0) {
      held |= newcomer;
      afterFirstFrame = true;
      waitMs = std::max(waitMs, pauseMs);
      continue;
    }
    // Another member went off not long ago: the group is still in its pause.
    for (int relay = 1; relay <= 8; ++relay) {
      const auto bit = static_cast<std::uint8_t>(1u << (relay - 1));
      if (!(group & bit) || (newcomer & bit) || !offAt[relay - 1]) continue;
      const std::int64_t left = *offAt[relay - 1] + pauseMs - nowMs;
      if (left > 0) {
        held |= newcomer;
        waitMs = std::max(waitMs, left);
      }
    }
  }
  const auto first = static_cast<std::uint8_t>(wanted & ~held);
  if (held == 0) {
    plan.frames.push_back({wanted, 0});
  } else if (first == confirmed && !afterFirstFrame) {
    plan.frames.push_back({wanted, waitMs});
  } else {
    plan.frames.push_back({first, 0});
    plan.frames.push_back({wanted, waitMs});
  }
  return plan;
}

std::optional<GroupsOff> brokenGroups(const std::vector<std::uint8_t>& groups, std::uint8_t read) {
  std::uint8_t off = 0;
  for (const std::uint8_t group : groups)
    if (count(read & group) >= 2) off |= static_cast<std::uint8_t>(read & group);
  if (off == 0) return std::nullopt;
  GroupsOff result;
  result.relays = static_cast<std::uint8_t>(read & ~off);
  result.switchedOff = off;
  result.why = relayList(off) + " were on together against their interlock: switched off";
  return result;
}

}  // namespace schaltix::bridge
