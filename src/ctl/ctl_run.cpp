#include "ctl/ctl_run.h"

#include <string>
#include <vector>

#include "ctl/card_actions.h"
#include "ctl/ctl_arguments.h"
#include "ctl/ctl_usage.h"
#include "ctl/port_queue.h"
#include "ctl/relay_text.h"
#include "text/console_text.h"

#ifndef SCHALTIX_VERSION
#define SCHALTIX_VERSION "unknown"
#endif

namespace schaltix::ctl {

namespace {

constexpr char kProgram[] = "schaltixctl";

void report(Platform& platform, std::string_view port, std::string_view problem) {
  std::string line = kProgram;
  line += ": ";
  line += shownAsTyped(port);
  line += ": ";
  line += problem;
  line += '\n';
  platform.writeError(line);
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
  RunLock lock;  // released after the port is closed, when the run ends
  SerialLink link;
  const int opened = openQueued(platform, link, request.port, lock);
  if (opened != kStatusOk) {
    report(platform, request.port,
           opened == kStatusStillQueued
               ? "the port is still in use by other runs of schaltixctl after 5 s"
           : opened == kStatusOpenFailed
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

int runCtl(Platform& platform) {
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
