#include "ctl/ctl_run.h"

#include <string>
#include <vector>

#include "ctl/card_actions.h"
#include "ctl/ctl_arguments.h"
#include "ctl/ctl_usage.h"
#include "ctl/relay_text.h"
#include "serial/line_options.h"
#include "serial/millisecond_clock.h"

#ifndef SCHALTIX_VERSION
#define SCHALTIX_VERSION "unknown"
#endif

namespace schaltix::ctl {

namespace {

constexpr char kProgram[] = "schaltixctl";

void report(Platform& platform, std::string_view port, std::string_view problem) {
  std::string line = kProgram;
  line += ": ";
  line += port;
  line += ": ";
  line += problem;
  line += '\n';
  platform.writeError(line);
}

bool heldElsewhere(std::uint32_t error) {
  using namespace win;
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

std::uint8_t lowestRelay(std::uint8_t relays) {
  std::uint8_t relay = 1;
  while ((relays & 1u) == 0 && relay < 8) {
    relays = static_cast<std::uint8_t>(relays >> 1);
    ++relay;
  }
  return relay;
}

// The byte each card's answer stands for: its relays, or for set and options BYTE, whose
// answers carry no data, the byte it confirmed taking.
std::uint8_t shownByte(const Request& request, const CardReply& reply) {
  const bool setting =
      request.action == Action::set || (request.action == Action::options && request.hasByte);
  return setting ? request.byte : reply.data;
}

std::string cardLine(const Request& request, const CardReply& reply, Glyphs glyphs) {
  const std::uint8_t value = shownByte(request, reply);
  if (request.action == Action::options)
    return request.json ? optionsJson(reply.address, value) : optionsLine(reply.address, value);
  if (asksForOneRelay(request)) {
    const std::uint8_t relay = lowestRelay(request.relays);
    if (request.json) return oneRelayJson(reply.address, value, relay);
    const std::string state = oneRelayText(value, relay);
    // Every card's answer to a broadcast says whose it is.
    return request.card == kBroadcastAddress
               ? "card " + std::to_string(reply.address) + "  " + state
               : state;
  }
  return request.json ? relayJson(reply.address, value) : relayLine(reply.address, value, glyphs);
}

ActionResult runAction(Platform& platform, SerialLink& link, const Request& request) {
  const std::uint8_t card = request.card;
  const std::uint32_t ms = request.timeoutMs;
  switch (request.action) {
    case Action::scan:
      break;
    case Action::status:
      return confirmedExchange(link, kGetPort, card, 0, ms);
    case Action::on:
      return confirmedExchange(link, kSetSingle, card, request.relays, ms);
    case Action::off:
      return confirmedExchange(link, kDeleteSingle, card, request.relays, ms);
    case Action::toggle:
      return toggleOnce(link, card, request.relays, ms);
    case Action::set:
      return confirmedExchange(link, kSetPort, card, request.byte, ms);
    case Action::pulse:
      return pulse(platform, link, card, request.relays, request.pulseMs, ms);
    case Action::options:
      return request.hasByte ? confirmedExchange(link, kSetOptions, card, request.byte, ms)
                             : confirmedExchange(link, kGetOptions, card, 0, ms);
  }
  return {};
}

std::string scanOutput(const Request& request, const std::vector<CardReply>& cards) {
  std::vector<RingCard> ring;
  for (const CardReply& card : cards) ring.push_back({card.address, card.data});
  if (request.json) return scanJson(ring) + "\n";
  std::string text;
  for (const RingCard& card : ring) text += scanLine(card) + "\n";
  return text;
}

int runRequest(Platform& platform, const Request& request) {
  SerialLink link;
  const int opened = openPort(platform, link, request.port);
  if (opened != kStatusOk) {
    report(platform, request.port,
           opened == kStatusOpenFailed
               ? "cannot open the port: it is absent, not a serial port, or held by another "
                 "program"
               : "the port would not take the line settings");
    return kExitLineFailed;
  }

  // A card forgets its address when it loses power, so every run numbers the ring first; its
  // answer also says whether the card asked for is there at all.
  const ActionResult ring = setUpRing(link, request.timeoutMs);
  if (ring.exitStatus != kExitConfirmed) {
    report(platform, request.port, ring.problem);
    return ring.exitStatus;
  }
  if (request.action == Action::scan) {
    platform.writeOutput(scanOutput(request, ring.cards));
    return kExitConfirmed;
  }
  if (request.card > ring.cards.size()) {
    report(platform, request.port,
           "card " + std::to_string(request.card) +
               " is not on the ring: " + std::to_string(ring.cards.size()) +
               (ring.cards.size() == 1 ? " card answered" : " cards answered") +
               " the setup frame; nothing was sent to it");
    return kExitNotConfirmed;
  }

  const ActionResult result = runAction(platform, link, request);
  link.close();
  if (result.exitStatus != kExitConfirmed) {
    report(platform, request.port, result.problem);
    return result.exitStatus;
  }
  if (result.cards.empty()) {
    report(platform, request.port,
           "no card took the broadcast: each card's options keep broadcasts out (bit 0 off or "
           "bit 1 on)");
    return kExitNotConfirmed;
  }
  const Glyphs glyphs = !request.json && platform.consoleIsUtf8() ? Glyphs::utf8 : Glyphs::ascii;
  std::string text;
  for (const CardReply& reply : result.cards) text += cardLine(request, reply, glyphs) + "\n";
  platform.writeOutput(text);
  return result.stopSignal != 0 ? kExitSignalBase + result.stopSignal : kExitConfirmed;
}

}  // namespace

int openPort(Platform& platform, SerialLink& link, std::string_view port) {
  std::string spec(port);
  spec += kCardLineOptions;
  int status = link.open(platform, spec);
  if (status != kStatusOpenFailed || platform.deviceNaming() != DeviceNaming::windows)
    return status;
  // Windows has no queue for a port: whoever holds it, another run among them, keeps it until
  // done, which for a run of ours is a few milliseconds. On Linux the binding's lock queues
  // the runs.
  MillisecondClock clock;
  const std::uint32_t start = clock.now(platform);
  while (status == kStatusOpenFailed && heldElsewhere(platform.lastError()) &&
         clock.now(platform) - start < kHeldPortWaitMs) {
    platform.sleep(kHeldPortPauseMs);
    status = link.open(platform, spec);
  }
  return status;
}

int runCtl(Platform& platform) {
  registerLinkExitAction(platform);
  const Arguments arguments = platform.mainArguments();
  std::vector<std::string_view> texts;
  for (int n = 1; n < arguments.count; ++n)
    texts.emplace_back(arguments.vector[n] != nullptr ? arguments.vector[n] : "");

  const CommandLine line = parseCommandLine(texts, platform.deviceNaming());
  switch (line.outcome) {
    case Outcome::help:
      platform.writeOutput(kHelp);
      return kExitConfirmed;
    case Outcome::version:
      platform.writeOutput(std::string(kProgram) + " " + SCHALTIX_VERSION + "\n");
      return kExitConfirmed;
    case Outcome::usageError:
      platform.writeError(std::string(kProgram) + ": " + line.error + "\nTry '" + kProgram +
                          " --help'.\n");
      return kExitUsage;
    case Outcome::run:
      break;
  }
  return runRequest(platform, line.request);
}

void ctlMain(Platform& platform) { platform.exitProcess(runCtl(platform)); }

}  // namespace schaltix::ctl
