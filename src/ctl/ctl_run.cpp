#include "ctl/ctl_run.h"

#include <memory>
#include <string>
#include <vector>

#include "card/card_actions.h"
#include "card/card_port.h"
#include "ctl/ctl_arguments.h"
#include "ctl/ctl_usage.h"
#include "ctl/exit_status.h"
#include "ctl/port_messages.h"
#include "ctl/ports_text.h"
#include "ctl/relay_text.h"
#include "text/console_text.h"

#ifndef SCHALTIX_VERSION
#define SCHALTIX_VERSION "unknown"
#endif

namespace schaltix::ctl {

namespace {

using card::ActionResult;

constexpr char kProgram[] = "schaltixctl";

// The whole run's console: what went to standard output, and whether all of it did.
class Console {
 public:
  explicit Console(ConsoleSystem& system) : system_(system) {}

  void output(std::string_view text) {
    if (!system_.writeOutput(text)) outputLost_ = true;
  }
  void error(std::string_view text) { system_.writeError(text); }
  void report(std::string_view port, std::string_view problem) {
    std::string line = kProgram;
    line += ": ";
    line += shownAsTyped(port);
    line += ": ";
    line += problem;
    line += '\n';
    error(line);
  }

  // A run whose output did not all go out has failed, whatever it did on the line: a script
  // reading it would take a part for the whole.
  int ended(int status) {
    if (!outputLost_) return status;
    error(std::string(kProgram) + ": the output could not be written\n");
    return status == code(ExitStatus::confirmed) ? code(ExitStatus::lineFailed) : status;
  }

  ConsoleSystem& system() { return system_; }

 private:
  ConsoleSystem& system_;
  bool outputLost_ = false;
};

std::uint8_t lowestRelay(std::uint8_t relays) {
  std::uint8_t relay = 1;
  while ((relays & 1u) == 0 && relay < 8) {
    relays = static_cast<std::uint8_t>(relays >> 1);
    ++relay;
  }
  return relay;
}

std::string cardLine(const Request& request, const card::CardReply& reply, Glyphs glyphs) {
  const std::uint8_t value = reply.data;
  if (request.action == Action::options)
    return request.json ? optionsJson(reply.address, value) : optionsLine(reply.address, value);
  if (asksForOneRelay(request)) {
    const std::uint8_t relay = lowestRelay(request.relays);
    if (request.json) return oneRelayJson(reply.address, value, relay);
    const std::string state = oneRelayText(value, relay);
    // Every card's answer to a broadcast says whose it is.
    return request.card == card::kBroadcastAddress
               ? "card " + std::to_string(reply.address) + "  " + state
               : state;
  }
  return request.json ? relayJson(reply.address, value) : relayLine(reply.address, value, glyphs);
}

// "20:41:07", `ms` from now.
std::string timeAfter(const TimeOfDay& now, std::uint32_t ms) {
  constexpr long kDay = 24 * 60 * 60;
  const long seconds =
      (now.hour * 3600L + now.minute * 60L + now.second + (ms + 999L) / 1000) % kDay;
  std::string text;
  for (const long part : {seconds / 3600, seconds / 60 % 60, seconds % 60}) {
    if (!text.empty()) text += ':';
    text += static_cast<char>('0' + part / 10);
    text += static_cast<char>('0' + part % 10);
  }
  return text;
}

// Stop requests are held from before the relays go on, so that none can end the run between
// the two switchings; the port tells whoever waits for it how long the pulse will take.
Pulsed pulse(Port& port, ConsoleSystem& system, const Request& request) {
  Pulsed pulsed;
  if (!system.holdStopRequests()) {
    pulsed.unheld = true;
    return pulsed;
  }
  pulsed.result = card::pulseOn(port, request.card, request.relays, request.timeoutMs);
  if (!confirmed(pulsed.result)) return pulsed;
  port.setHoldNote("a pulse until " + timeAfter(system.timeOfDay(), request.pulseMs));
  pulsed.stopSignal = system.waitForStop(request.pulseMs);
  pulsed.result = card::pulseOff(port, request.card, request.relays, request.timeoutMs);
  port.setHoldNote({});
  if (pulsed.stopSignal == 0) pulsed.stopSignal = system.waitForStop(0);
  return pulsed;
}

Pulsed runAction(Port& port, ConsoleSystem& system, const Request& request) {
  const std::uint8_t card = request.card;
  const std::uint32_t ms = request.timeoutMs;
  switch (request.action) {
    case Action::scan:
      break;
    case Action::status:
      return {card::readRelays(port, card, ms)};
    case Action::on:
      return {card::switchOn(port, card, request.relays, ms)};
    case Action::off:
      return {card::switchOff(port, card, request.relays, ms)};
    case Action::toggle:
      return {card::toggleOnce(port, card, request.relays, ms)};
    case Action::set:
      return {card::setRelays(port, card, request.byte, ms)};
    case Action::pulse:
      return pulse(port, system, request);
    case Action::options:
      return {request.hasByte ? card::setOptions(port, card, request.byte, ms)
                              : card::readOptions(port, card, ms)};
  }
  return {};
}

// The line in this run's own hands.
class LinePath final : public CardPath {
 public:
  LinePath(std::unique_ptr<Port> port, std::uint32_t timeoutMs)
      : port_(std::move(port)), timeoutMs_(timeoutMs) {}
  ActionResult setUpRing() override { return card::setUpRing(*port_, timeoutMs_); }
  Pulsed run(const Request& request, ConsoleSystem& system) override {
    return runAction(*port_, system, request);
  }
  void release() override { port_.reset(); }
  std::string way() const override { return "over the line"; }

 private:
  std::unique_ptr<Port> port_;
  std::uint32_t timeoutMs_;
};

std::string scanOutput(const Request& request, const std::vector<card::CardReply>& cards) {
  std::vector<RingCard> ring;
  for (const card::CardReply& card : cards) ring.push_back({card.address, card.data});
  if (request.json) return scanJson(ring) + "\n";
  std::string text;
  for (const RingCard& card : ring) text += scanLine(card) + "\n";
  return text;
}

// An action that was not confirmed: its message, and the status that tells a script why.
int failure(Console& console, const Request& request, const ActionResult& result,
            DeviceNaming naming) {
  if (result.outcome == card::Outcome::lineFailed) {
    console.report(request.port, lineFailureText(result.portError, naming));
    return code(ExitStatus::lineFailed);
  }
  console.report(request.port, result.detail);
  return code(ExitStatus::notConfirmed);
}

// A program that holds the port and takes requests gets this one; else the line is opened.
OpenedPath openPath(const Request& request, DeviceNaming naming, PortOpener& opener,
                    ConsoleSystem& system, PortHolders* holders) {
  if (holders != nullptr) {
    OpenedPath held = holders->find(request, naming, system);
    if (held.path != nullptr || failed(held.error)) return held;
  }
  OpenedPort opened = card::openCardPort(opener, request.portName, naming, request.waitMs);
  if (opened.port == nullptr) return {nullptr, std::move(opened.error)};
  return {std::make_unique<LinePath>(std::move(opened.port), request.timeoutMs), {}};
}

int runRequest(Console& console, const Request& request, DeviceNaming naming, PortOpener& opener,
               PortHolders* holders) {
  OpenedPath opened = openPath(request, naming, opener, console.system(), holders);
  if (opened.path == nullptr) {
    console.report(request.port, openFailureText(opened.error, naming));
    return code(ExitStatus::lineFailed);
  }
  CardPath& path = *opened.path;
  if (request.verbose) console.report(request.port, path.way());
  auto lost = [&] {
    console.report(request.port, path.lost());
    return code(ExitStatus::lineFailed);
  };

  // A card forgets its address when it loses power, so every run numbers the ring first; its
  // answer also says whether the card asked for is there at all.
  const ActionResult ring = path.setUpRing();
  if (!path.lost().empty()) return lost();
  if (!confirmed(ring)) return failure(console, request, ring, naming);
  if (request.action == Action::scan) {
    path.release();
    console.output(scanOutput(request, ring.cards));
    return code(ExitStatus::confirmed);
  }
  if (request.card > ring.cards.size()) {
    console.report(request.port,
                   "card " + std::to_string(request.card) +
                       " is not on the ring: " + std::to_string(ring.cards.size()) +
                       (ring.cards.size() == 1 ? " card answered" : " cards answered") +
                       " the setup frame; nothing was sent to it");
    return code(ExitStatus::notConfirmed);
  }

  const Pulsed done = path.run(request, console.system());
  // The port goes back to whoever waits for it before the output is written.
  path.release();
  if (!path.lost().empty()) return lost();
  const ActionResult& result = done.result;
  if (done.unheld) {
    console.report(request.port, "stop requests could not be held; nothing was switched");
    return code(ExitStatus::lineFailed);
  }
  if (!confirmed(result)) return failure(console, request, result, naming);
  if (result.cards.empty()) {
    console.report(request.port,
                   "no card took the broadcast: each card's options keep broadcasts out (bit 0 "
                   "off or bit 1 on)");
    return code(ExitStatus::notConfirmed);
  }
  const Glyphs glyphs =
      !request.json && console.system().consoleIsUtf8() ? Glyphs::utf8 : Glyphs::ascii;
  std::string text;
  for (const card::CardReply& reply : result.cards) text += cardLine(request, reply, glyphs) + "\n";
  console.output(text);
  return done.stopSignal != 0 ? code(ExitStatus::signalBase) + done.stopSignal
                              : code(ExitStatus::confirmed);
}

}  // namespace

int runCtl(const std::vector<std::string_view>& arguments, DeviceNaming naming, PortOpener& opener,
           ConsoleSystem& system, PortHolders* holders, PortLister* ports) {
  Console console(system);
  const CommandLine line = parseCommandLine(arguments, naming);
  switch (line.outcome) {
    case Outcome::help:
      console.output(kHelp);
      return console.ended(code(ExitStatus::confirmed));
    case Outcome::version:
      console.output(std::string(kProgram) + " " + SCHALTIX_VERSION + "\n");
      return console.ended(code(ExitStatus::confirmed));
    case Outcome::usageError:
      console.error(std::string(kProgram) + ": " + line.error + "\nTry '" + kProgram +
                    " --help'.\n");
      return code(ExitStatus::usage);
    case Outcome::ports: {
      const std::vector<ListedPort> listed = ports ? ports->list() : std::vector<ListedPort>{};
      if (listed.empty()) {
        console.error(std::string(kProgram) + ": " + noPortsText(naming) + "\n");
        return code(ExitStatus::lineFailed);
      }
      console.output(portsText(listed, naming));
      return console.ended(code(ExitStatus::confirmed));
    }
    case Outcome::run:
      break;
  }
  return console.ended(runRequest(console, line.request, naming, opener, holders));
}

}  // namespace schaltix::ctl
