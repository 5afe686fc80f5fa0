// The virtual relay card: serves a pseudo-terminal as the cards' serial line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "card_chain.h"
#include "card_options.h"
#include "frame_log.h"
#include "line_settings.h"
#include "relay_drawing.h"
#include "reply_plan.h"

namespace vcard {

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t powerCutRequested = 0;

void requestStop(int) { stopRequested = 1; }
void requestPowerCut(int) { powerCutRequested = 1; }

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = requestStop;  // no SA_RESTART: poll() returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  struct sigaction cut {};
  cut.sa_handler = requestPowerCut;
  sigaction(SIGUSR1, &cut, nullptr);
}

// Wine takes $WINEPREFIX/dosdevices/comN as COM port N. (Its device manager maps the
// machine's own serial ports there too; the scripts run Wine without it.)
std::string comPortLink(int number) {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  const std::string base = prefix != nullptr && *prefix != '\0'
                               ? std::string(prefix)
                               : std::string(home ? home : "") + "/.wine";
  return base + "/dosdevices/com" + std::to_string(number);
}

// A run of bytes on its way to the computer, logged as `label` once the last has gone.
struct Outgoing {
  std::string label;
  std::vector<Departure> bytes;
  std::size_t sent = 0;
};

struct Session {
  explicit Session(const CardOptions& o) : options(o), planner(o) {}

  CardOptions options;
  ReplyPlanner planner;
  PseudoTerminal line;
  Glyphs glyphs = Glyphs::ascii;
  FrameLog* log = nullptr;
  std::deque<Outgoing> outgoing;
  bool vanishing = false;  // leaves the line once what is on its way has gone
};

void drawAll(const Session& session, const std::vector<std::uint8_t>& before) {
  const std::vector<Card>& cards = session.planner.chain().cards;
  for (std::size_t i = 0; i < cards.size(); ++i)
    std::printf(
        "%s\n",
        drawRelays(static_cast<int>(i + 1), before[i], cards[i].relays, session.glyphs).c_str());
  std::fflush(stdout);
}

void queue(Session& session, const std::string& label, std::vector<Departure> bytes) {
  if (!bytes.empty()) session.outgoing.push_back({label, std::move(bytes), 0});
}

// Writes every byte that is due, in as few writes as the timing allows. False when the line
// is full and the rest has to wait for the computer to read.
bool writeDue(Session& session, double time) {
  while (!session.outgoing.empty()) {
    Outgoing& out = session.outgoing.front();
    std::vector<std::uint8_t> due;
    for (std::size_t i = out.sent; i < out.bytes.size() && out.bytes[i].at <= time; ++i)
      due.push_back(out.bytes[i].byte);
    if (due.empty()) return true;
    const ssize_t n = write(session.line.master, due.data(), due.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) {  // the line is gone; nobody is left to hear the rest
      session.outgoing.clear();
      return true;
    }
    out.sent += static_cast<std::size_t>(n);
    if (out.sent < out.bytes.size()) continue;
    std::vector<std::uint8_t> all;
    for (const Departure& d : out.bytes) all.push_back(d.byte);
    session.log->line(out.label + "=" + hexText(all));
    session.outgoing.pop_front();
  }
  return true;
}

void receive(Session& session, const Frame& frame, double at) {
  session.log->line("rx=" + hexText(frame.data(), frame.size()) + " " +
                    describe(readSettings(session.line)));
  std::vector<std::uint8_t> before;
  for (const Card& c : session.planner.chain().cards) before.push_back(c.relays);

  const ReplyPlan plan = session.planner.receive(frame, at);
  if (plan.corrupted) session.log->line("corrupted=" + hexText(plan.seen.data(), 4));
  if (plan.answerSpoiled) session.log->line("answer-spoiled");
  session.log->line(relaysField(plan.relays));
  if (!plan.lost.empty()) session.log->line("lost=" + hexText(plan.lost));
  const std::size_t split = plan.garbage.size();
  queue(session, "garbage", {plan.line.begin(), plan.line.begin() + split});
  queue(session, "tx", {plan.line.begin() + split, plan.line.end()});

  std::printf("<- %s  %s, address %u, data %u\n", hexText(frame.data(), 4, " ").c_str(),
              std::string(commandName(frame[0])).c_str(), frame[1], frame[2]);
  if (plan.corrupted)
    std::printf("(spoiled on the way in: %s)\n", hexText(plan.seen.data(), 4, " ").c_str());
  drawAll(session, before);
  if (!plan.garbage.empty()) std::printf("-> noise %s\n", hexText(plan.garbage, " ").c_str());
  if (!plan.answer.empty())
    std::printf("-> %s%s\n", hexText(plan.answer, " ").c_str(),
                plan.answerSpoiled ? "  (spoiled on the way back)" : "");
  if (!plan.lost.empty()) std::printf("-> lost: %s\n", hexText(plan.lost, " ").c_str());
  std::fflush(stdout);

  if (session.options.vanishAfterSetup && frame[0] == kSetupCommand) session.vanishing = true;
}

timespec interval(double seconds) {
  seconds = std::max(seconds, 0.0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  return ts;
}

enum class Intake { took, nothing, gone };

// Reads what has come and hands each whole frame to the ring. A read of the master comes back
// empty only once all that the other side wrote so far has come through.
Intake takeIn(Session& session, std::vector<std::uint8_t>& pending) {
  std::uint8_t buffer[256];
  const ssize_t n = read(session.line.master, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Intake::nothing;
  if (n <= 0) return Intake::gone;
  const double at = now();
  pending.insert(pending.end(), buffer, buffer + n);
  while (pending.size() >= 4 && !session.vanishing) {
    const Frame frame{pending[0], pending[1], pending[2], pending[3]};
    pending.erase(pending.begin(), pending.begin() + 4);
    receive(session, frame, at);
  }
  return Intake::took;
}

void serve(Session& session) {
  std::vector<std::uint8_t> pending;
  while (stopRequested == 0) {
    if (powerCutRequested != 0) {
      powerCutRequested = 0;
      session.planner.powerCut();
      session.log->line("power-cut");
      std::printf("(the ring loses power: every card forgets its address and relays)\n");
      std::fflush(stdout);
    }
    const double time = now();
    const bool lineFull = !writeDue(session, time);
    if (session.vanishing && session.outgoing.empty()) {
      session.log->line("vanished");
      std::printf("(the card leaves the line)\n");
      std::fflush(stdout);
      return;
    }
    double wait = 0.05;
    if (!lineFull && !session.outgoing.empty()) {
      const Outgoing& out = session.outgoing.front();
      wait = std::min(wait, out.bytes[out.sent].at - time);
    }
    // Once leaving, the card takes in nothing more.
    pollfd watch{session.line.master,
                 static_cast<short>((session.vanishing ? 0 : POLLIN) | (lineFull ? POLLOUT : 0)),
                 0};
    const timespec timeout = interval(wait);
    if (ppoll(&watch, 1, &timeout, nullptr) <= 0 || (watch.revents & POLLIN) == 0) continue;
    if (takeIn(session, pending) == Intake::gone) break;
  }
  // Told to stop, the card still takes in all that the computer sent before, so that whoever
  // stops it once the program has ended finds every frame in the log and drawn, however late
  // this process got to run.
  if (stopRequested != 0)
    while (!session.vanishing && takeIn(session, pending) == Intake::took) {
    }
  if (!pending.empty()) session.log->line("rx-partial=" + hexText(pending));
}

int run(const CardOptions& options) {
  Session session(options);
  session.glyphs = options.ascii ? Glyphs::ascii : glyphsForLocale();
  FrameLog log(options.logPath);
  session.log = &log;
  if (log.failed(options.logPath)) {
    std::fprintf(stderr, "virtual-card: cannot write %s\n", options.logPath.c_str());
    return 1;
  }
  if (!openLine(session.line)) {
    std::perror("virtual-card: pseudo-terminal");
    return 1;
  }
  // Never blocks on a line nobody reads: the rest of an answer waits in `outgoing`.
  fcntl(session.line.master, F_SETFL, fcntl(session.line.master, F_GETFL) | O_NONBLOCK);
  std::string link;
  if (options.wineCom != 0) {
    link = comPortLink(options.wineCom);
    unlink(link.c_str());
    if (symlink(session.line.slavePath.c_str(), link.c_str()) != 0) {
      std::perror(("virtual-card: " + link).c_str());
      closeLine(session.line);
      return 1;
    }
  }
  log.line("device=" + session.line.slavePath + " cards=" + std::to_string(options.cards) + " " +
           describe(readSettings(session.line)));
  // On the line before anyone can know where it is.
  std::vector<Departure> stale;
  for (const std::uint8_t byte : session.planner.staleBytes()) stale.push_back({0, byte});
  queue(session, "stale", std::move(stale));
  writeDue(session, now());

  std::printf("virtual card on %s", session.line.slavePath.c_str());
  if (!link.empty()) std::printf(" as COM%d (%s)", options.wineCom, link.c_str());
  std::printf(", %d card%s\n", options.cards, options.cards == 1 ? "" : "s");
  drawAll(session, std::vector<std::uint8_t>(session.planner.chain().cards.size(), 0));

  serve(session);

  closeLine(session.line);
  if (!link.empty()) {
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == session.line.slavePath)
      unlink(link.c_str());
  }
  log.line("stopped");
  return 0;
}

}  // namespace

}  // namespace vcard

int main(int argc, char** argv) {
  const vcard::ParsedOptions parsed =
      vcard::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), vcard::kUsage);
    return 2;
  }
  if (parsed.options.help) {
    std::printf("%s", vcard::kUsage);
    return 0;
  }
  vcard::installStopHandlers();
  return vcard::run(parsed.options);
}
