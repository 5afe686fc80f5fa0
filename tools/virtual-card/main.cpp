// The virtual relay card: serves a pseudo-terminal as the cards' serial line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "card_chain.h"
#include "card_options.h"
#include "line_settings.h"
#include "relay_drawing.h"

namespace vcard {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = requestStop;  // no SA_RESTART: poll() returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string hex(const std::uint8_t* bytes, std::size_t count, const char* separator) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i != 0) text += separator;
    text += digits;
  }
  return text;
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

class FrameLog {
 public:
  explicit FrameLog(const std::string& path)
      : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}
  ~FrameLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  bool failed(const std::string& path) const { return !path.empty() && file_ == nullptr; }

  void line(const std::string& text) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "t=%.6f %s\n", now(), text.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

struct Session {
  CardOptions options;
  Chain chain;
  PseudoTerminal line;
  Glyphs glyphs = Glyphs::ascii;
  FrameLog* log = nullptr;
};

void drawAll(const Session& session, const std::vector<std::uint8_t>& before) {
  for (std::size_t i = 0; i < session.chain.cards.size(); ++i)
    std::printf("%s\n", drawRelays(static_cast<int>(i + 1), before[i],
                                   session.chain.cards[i].relays, session.glyphs)
                            .c_str());
  std::fflush(stdout);
}

void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Answers one frame and draws the cards; false when the card leaves the line.
bool receive(Session& session, const Frame& frame) {
  session.log->line("rx=" + hex(frame.data(), frame.size(), "") + " " +
                    describe(readSettings(session.line)));
  std::vector<std::uint8_t> before;
  for (const vcard::Card& c : session.chain.cards) before.push_back(c.relays);

  std::vector<std::uint8_t> answer;
  for (const Frame& f : runThroughChain(session.chain, frame))
    answer.insert(answer.end(), f.begin(), f.end());
  if (session.options.silent) answer.clear();
  if (session.options.replyBytes &&
      answer.size() > static_cast<std::size_t>(*session.options.replyBytes))
    answer.resize(static_cast<std::size_t>(*session.options.replyBytes));
  writeAll(session.line.master, answer);
  if (!answer.empty()) session.log->line("tx=" + hex(answer.data(), answer.size(), ""));

  std::printf("<- %s  %s, address %u, data %u\n", hex(frame.data(), frame.size(), " ").c_str(),
              std::string(commandName(frame[0])).c_str(), frame[1], frame[2]);
  drawAll(session, before);
  if (!answer.empty()) std::printf("-> %s\n", hex(answer.data(), answer.size(), " ").c_str());
  std::fflush(stdout);

  if (session.options.vanishAfterSetup && frame[0] == kSetupCommand) {
    session.log->line("vanished");
    std::printf("(the card leaves the line)\n");
    return false;
  }
  return true;
}

void serve(Session& session) {
  std::vector<std::uint8_t> pending;
  while (stopRequested == 0) {
    pollfd watch{session.line.master, POLLIN, 0};
    if (poll(&watch, 1, 50) <= 0) continue;
    std::uint8_t buffer[256];
    const ssize_t n = read(session.line.master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.insert(pending.end(), buffer, buffer + n);
    while (pending.size() >= 4) {
      const Frame frame{pending[0], pending[1], pending[2], pending[3]};
      pending.erase(pending.begin(), pending.begin() + 4);
      if (!receive(session, frame)) return;
    }
  }
  if (!pending.empty()) session.log->line("rx-partial=" + hex(pending.data(), pending.size(), ""));
}

int run(const CardOptions& options) {
  Session session;
  session.options = options;
  session.chain = makeChain(options.cards);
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
  std::printf("virtual card on %s", session.line.slavePath.c_str());
  if (!link.empty()) std::printf(" as COM%d (%s)", options.wineCom, link.c_str());
  std::printf(", %d card%s\n", options.cards, options.cards == 1 ? "" : "s");
  drawAll(session, std::vector<std::uint8_t>(session.chain.cards.size(), 0));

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
