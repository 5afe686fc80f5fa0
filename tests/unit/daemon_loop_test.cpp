#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "daemon/daemon.h"
#include "fake_mqtt.h"
#include "fake_port.h"
#include "virtual_ring.h"

namespace schaltix::daemon {
namespace {

using mqtt::ConnectionState;
using testing::FakeMqttClient;

class LineClock : public bridge::Clock {
 public:
  explicit LineClock(testing::VirtualClock& clock) : clock_(clock) {}
  std::int64_t nowMs() override { return static_cast<std::int64_t>(clock_.nowUs / 1000); }

 private:
  testing::VirtualClock& clock_;
};

class RecordingNotifier : public Notifier {
 public:
  void ready() override { ++readies; }
  void status(std::string_view text) override { statuses.emplace_back(text); }
  void watchdog() override { ++watchdogs; }
  void stopping() override { ++stoppings; }
  int readies = 0;
  int watchdogs = 0;
  int stoppings = 0;
  std::vector<std::string> statuses;
};

const std::string kBase = "schaltix/bench/";

// A daemon on a fake line with a ring of two virtual cards, a fake broker client and the
// line's clock, which moves only when the line waits or a turn's deadline is reached.
class DaemonLoop : public ::testing::Test {
 protected:
  void make(std::optional<std::int64_t> watchdogMs = std::nullopt) {
    Options o;
    o.port = "/dev/ttyUSB0";
    o.broker.host = "broker.lan";
    o.id = "bench";
    parts.emplace(DaemonParts{opener, client, ms, notifier,
                              [this](const std::string& line) { log.push_back(line); }, watchdogMs,
                              [this] { return static_cast<std::int64_t>(clock.nowUs); }});
    daemon = std::make_unique<Daemon>(o, "1.0", *parts);
  }

  std::int64_t now() { return ms.nowMs(); }

  // One turn, as the owner's poll would start it: once the clock has reached the daemon's next
  // deadline, the port's next bytes have landed or the port hung up, or `capMs` from now; at
  // once for a message from the broker.
  // The clock moves only here: a call of the daemon's that waited would move it in a turn.
  void step(TurnInput in = {}, std::int64_t capMs = 1000) {
    const DaemonWait wait = daemon->waitFor();
    std::int64_t until = std::min(wait.deadline.value_or(now() + capMs), now() + capMs);
    if (!client.pending.empty()) until = now();
    std::uint64_t untilUs = static_cast<std::uint64_t>(std::max(until, now())) * 1000;
    if (wait.port != -1) {
      if (const auto next = line.nextArrivalUs()) untilUs = std::min(untilUs, *next);
      if (line.hangUpAtUs) untilUs = std::min(untilUs, *line.hangUpAtUs);
    }
    if (untilUs > clock.nowUs) clock.nowUs = untilUs;
    if (wait.port != -1 && line.landed()) in.port |= POLLIN;
    if (wait.port != -1 && line.hungUp()) in.port |= POLLHUP;
    const std::uint64_t turnFrom = clock.nowUs;
    daemon->turn(in);
    longestTurnUs = std::max(longestTurnUs, clock.nowUs - turnFrom);
  }
  void runFor(std::int64_t durationMs) {
    const std::int64_t end = now() + durationMs;
    while (now() < end && !daemon->done()) step({}, end - now());
  }
  // Stops with `signal` and turns until done; how long it took, in ms.
  std::int64_t stopWith(int signal) {
    const std::int64_t from = now();
    TurnInput in;
    in.stop = signal;
    step(in, 0);
    for (int turns = 0; turns < 1000 && !daemon->done(); ++turns) step({}, 50);
    return now() - from;
  }
  int logged(const std::string& words) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(words) != std::string::npos;
    }));
  }
  bool statusSaid(const std::string& text) const {
    return std::find(notifier.statuses.begin(), notifier.statuses.end(), text) !=
           notifier.statuses.end();
  }
  std::uint8_t relays(std::size_t card) const { return ring.chain().cards.at(card - 1).relays; }

  testing::VirtualClock clock{5'000'000'000};
  testing::FakeLine line{clock};
  testing::VirtualRing ring{line, {"--wire", "--cards", "2"}};
  testing::FakeOpener opener{line};
  FakeMqttClient client;
  LineClock ms{clock};
  RecordingNotifier notifier;
  std::vector<std::string> log;
  std::optional<DaemonParts> parts;
  std::unique_ptr<Daemon> daemon;
  std::uint64_t longestTurnUs = 0;  // virtual time that passed in a turn
};

struct StateCase {
  const char* name;
  ConnectionState state;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StopInEveryState : public DaemonLoop, public ::testing::WithParamInterface<StateCase> {};

// Whatever the broker connection is doing (a name lookup that never ends, a TCP connect or a
// handshake that hangs), a stop is a stop: the client is let go, not waited for.
TEST_P(StopInEveryState, EndsWithinASecond) {
  client.onStart = GetParam().state;
  make();
  runFor(2000);
  ASSERT_TRUE(client.startedAt);
  if (GetParam().state == ConnectionState::connected) {
    client.accept();
    runFor(500);
  }
  const std::int64_t stopAt = now();
  EXPECT_LT(stopWith(SIGTERM), 1000);
  EXPECT_TRUE(daemon->done());
  ASSERT_TRUE(client.closeUntil);
  EXPECT_LE(*client.closeUntil, stopAt + kStopBudgetMs);
  EXPECT_EQ(logged("stopped"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, StopInEveryState,
    ::testing::Values(StateCase{"looking_up", ConnectionState::lookingUp},
                      StateCase{"connecting", ConnectionState::connecting},
                      StateCase{"tls_handshake", ConnectionState::tlsHandshake},
                      StateCase{"awaiting_connack", ConnectionState::awaitingConnack},
                      StateCase{"backing_off", ConnectionState::backingOff},
                      StateCase{"connected", ConnectionState::connected}),
    CaseName());

TEST_F(DaemonLoop, StopsWithinASecondWhileTheLineIsDown) {
  opener.failures.assign(100, testing::portError(PortStatus::notFound, 2, "open"));
  make();
  runFor(3000);
  EXPECT_LT(stopWith(SIGTERM), 1000);
  EXPECT_TRUE(daemon->done());
}

struct SignalCase {
  const char* name;
  int number;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EverySignalThatEnds : public DaemonLoop, public ::testing::WithParamInterface<SignalCase> {};

// Each of them ends the process by default; each ends the pulse first, then says offline.
TEST_P(EverySignalThatEnds, EndsThePulseBeforeOffline) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  client.deliver(kBase + "card1/relay5/set", R"({"state": "ON", "for": 30})");
  runFor(500);
  ASSERT_EQ(relays(1), 0x10) << "the pulse did not start";
  EXPECT_LT(stopWith(GetParam().number), 1000);
  EXPECT_TRUE(daemon->done());
  EXPECT_EQ(relays(1), 0x00) << "the pulse's relay was left on";
  EXPECT_EQ(logged(std::string("stopping (") + signalName(GetParam().number) + ")"), 1);
  EXPECT_EQ(notifier.stoppings, 1);
  ASSERT_FALSE(client.sent.empty());
  const auto offline = std::find_if(client.sent.begin(), client.sent.end(), [](const auto& s) {
    return s.topic == kBase + "bridge/state" && s.payload == "offline";
  });
  ASSERT_NE(offline, client.sent.end());
  const auto relayOff = std::find_if(client.sent.begin(), offline, [](const auto& s) {
    return s.topic == kBase + "card1/relay5" && s.payload == "OFF";
  });
  EXPECT_NE(relayOff, offline) << "offline came before the relay's end was published";
}

INSTANTIATE_TEST_SUITE_P(Daemon, EverySignalThatEnds,
                         ::testing::Values(SignalCase{"term", SIGTERM}, SignalCase{"int", SIGINT},
                                           SignalCase{"hup", SIGHUP}, SignalCase{"quit", SIGQUIT},
                                           SignalCase{"usr1", SIGUSR1}, SignalCase{"usr2", SIGUSR2},
                                           SignalCase{"alrm", SIGALRM}, SignalCase{"xcpu", SIGXCPU},
                                           SignalCase{"xfsz", SIGXFSZ},
                                           SignalCase{"vtalrm", SIGVTALRM},
                                           SignalCase{"prof", SIGPROF}),
                         CaseName());

// A second bridge on the same port must not take the first one's session on the broker.
TEST_F(DaemonLoop, APortHeldByAnotherProgramKeepsItOffTheBroker) {
  PortError busy = testing::portError(PortStatus::busy);
  busy.holder = "pid 4711 (schaltix-mqtt)";
  opener.failures.assign(4, busy);
  make();
  runFor(4000);
  EXPECT_FALSE(client.startedAt) << "it connected to the broker without its port";
  EXPECT_EQ(logged("pid 4711 (schaltix-mqtt)"), 1);
  EXPECT_GE(opener.opens.size(), 3u) << "it stopped trying the port";
  runFor(5000);
  EXPECT_TRUE(line.open);
  EXPECT_TRUE(client.startedAt) << "it did not connect once the port was its own";
}

TEST_F(DaemonLoop, APortThatIsNotThereDoesNotKeepItOffTheBroker) {
  opener.failures.assign(5, testing::portError(PortStatus::notFound, 2, "open"));
  make();
  step();
  EXPECT_TRUE(client.startedAt);
}

// The ring is set up before the broker is met, so that what is first published of it is what
// the setup found, not a ring of no cards; a setup that finds nothing holds it up no longer.
TEST_F(DaemonLoop, MeetsTheBrokerOnceTheRingIsSetUp) {
  make();
  step({}, 0);
  ASSERT_EQ(line.writes.size(), 1u) << "the setup frame did not go out at once";
  EXPECT_FALSE(client.startedAt) << "the broker was met before the ring answered";
  runFor(100);
  ASSERT_TRUE(client.startedAt);
  client.accept();
  runFor(100);
  const auto info = std::find_if(client.sent.begin(), client.sent.end(),
                                 [](const auto& s) { return s.topic == kBase + "bridge/info"; });
  ASSERT_NE(info, client.sent.end());
  EXPECT_NE(info->payload.find(R"("cards":2)"), std::string::npos) << info->payload;
}

TEST_F(DaemonLoop, ASilentRingHoldsTheBrokerUpForOneSetupOnly) {
  line.onWrite = nullptr;
  make();
  runFor(5000);
  EXPECT_TRUE(client.startedAt) << "the broker was never met";
  EXPECT_LE(*client.startedAt, 5'000'000 + 1100);
}

// What systemd shows: ready once, the broker, the line and its cards in words at each change, the
// watchdog at its interval.
TEST_F(DaemonLoop, TellsSystemdWhatGoesOn) {
  make(1000);
  runFor(3500);
  EXPECT_EQ(notifier.readies, 1);
  EXPECT_GE(notifier.watchdogs, 3);
  EXPECT_LE(notifier.watchdogs, 5);
  client.accept();
  runFor(100);
  EXPECT_TRUE(statusSaid("broker: connected (MQTT 5); line: up, 2 cards"));
  client.current = ConnectionState::backingOff;
  client.tell(mqtt::Event::Kind::refused, "Connection Refused: not authorised.");
  runFor(100);
  EXPECT_TRUE(
      statusSaid("broker: refused: Connection Refused: not authorised.; line: up, 2 cards"));
}

// A broker that is not there, a connection that was up and ended, and a fallback each say what
// happened; the same words twice are said once.
TEST_F(DaemonLoop, SaysWhatHappenedToTheBroker) {
  make();
  step();
  for (int i = 0; i < 3; ++i) {
    client.tell(mqtt::Event::Kind::couldNotConnect, "Connection refused");
    runFor(600);
  }
  EXPECT_EQ(logged("could not connect: Connection refused; trying again"), 1);
  EXPECT_EQ(logged("connection was lost"), 0);
  client.tell(mqtt::Event::Kind::fallback,
              "the broker closed the connection on MQTT 5 without an answer; trying MQTT 3.1.1");
  client.accept("3.1.1");
  runFor(100);
  EXPECT_EQ(logged("connected to mqtt://broker.lan:1883 (MQTT 3.1.1)"), 1);
  client.current = ConnectionState::backingOff;
  client.tell(mqtt::Event::Kind::lost, "the broker closed the connection");
  runFor(100);
  EXPECT_EQ(logged("the connection was lost: the broker closed the connection"), 1);
  client.tell(mqtt::Event::Kind::subscriptionDenied, "Not authorized", kBase + "#");
  runFor(100);
  EXPECT_EQ(logged("denies the subscription to " + kBase + "#: Not authorized"), 1);
}

// A broker that takes only 3.1.1 and refuses the login: each try falls back and is refused,
// and each of the two is said once for the whole run of tries, not once a try.
TEST_F(DaemonLoop, AFallbackAndARefusalAtEveryTryAreEachSaidOnce) {
  make();
  step();
  const std::string fallback =
      "the broker refused MQTT 5 (Unsupported Protocol Version); "
      "trying MQTT 3.1.1";
  for (int i = 0; i < 4; ++i) {
    client.tell(mqtt::Event::Kind::fallback, fallback);
    client.tell(mqtt::Event::Kind::refused, "Connection Refused: not authorised.");
    runFor(600);
  }
  EXPECT_EQ(logged("trying MQTT 3.1.1"), 1);
  EXPECT_EQ(logged("refused the connection: Connection Refused: not authorised."), 1);
  // Once in, a loss and a new run of tries that falls back again are news.
  client.accept("3.1.1");
  runFor(100);
  client.current = ConnectionState::backingOff;
  client.tell(mqtt::Event::Kind::lost, "the broker closed the connection");
  client.tell(mqtt::Event::Kind::fallback, fallback);
  client.accept("3.1.1");
  runFor(100);
  EXPECT_EQ(logged("trying MQTT 3.1.1"), 2);
  EXPECT_EQ(logged("(MQTT 3.1.1)"), 2);
}

// A broker far behind with its acknowledgements gets no more events, which a flood of bad
// input would grow without end; states still go.
TEST_F(DaemonLoop, EventsAreLeftOutWhileTheBrokerIsFarBehind) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  client.unacknowledged = kMaxWaitingForEvents;
  const std::size_t before = client.sent.size();
  client.deliver(kBase + "card1/set", "not json");
  client.deliver(kBase + "card1/relay1/set", "ON");
  runFor(1000);
  for (std::size_t i = before; i < client.sent.size(); ++i)
    EXPECT_NE(client.sent[i].topic, kBase + "bridge/event") << client.sent[i].payload;
  EXPECT_EQ(relays(1), 0x01);
  EXPECT_TRUE(client.sentOn(kBase + "card1/relay1", "ON"));
  EXPECT_EQ(logged("events are left out"), 1);
  client.unacknowledged = 0;
  client.deliver(kBase + "card1/set", "not json");
  runFor(100);
  EXPECT_EQ(client.sent.back().topic, kBase + "bridge/event");
}

// A run that waits for the port's turn gets the line between two actions: the port is let go,
// nothing of the bridge's runs meanwhile, and it is taken back as soon as the run lets go.
TEST_F(DaemonLoop, LendsTheLineToARunThatWaitsAndTakesItBack) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  ASSERT_TRUE(line.open);
  const std::size_t opensBefore = opener.opens.size();
  opener.failures.assign(3, testing::portError(PortStatus::busy));
  TurnInput knock;
  knock.waiter = POLLIN;
  step(knock, 0);
  EXPECT_FALSE(line.open) << "the port was not let go";
  EXPECT_EQ(daemon->waitFor().waiter, -1) << "a lent line is watched for knocks";
  client.deliver(kBase + "card1/relay2/set", R"({"state": "ON"})");
  step({}, 0);
  EXPECT_EQ(relays(1), 0x00) << "a command ran on a lent line";
  runFor(200);
  EXPECT_TRUE(line.open) << "the port was not taken back";
  EXPECT_EQ(opener.opens.size(), opensBefore + 4) << "tried again while the run held it";
  EXPECT_EQ(relays(1), 0x02) << "the command that waited did not run once the line was back";
}

// A stop while the line is lent ends the bridge's pulse once the line is back, before offline.
TEST_F(DaemonLoop, AStopWhileLentEndsThePulseOnceTheLineIsBack) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  client.deliver(kBase + "card1/relay5/set", R"({"state": "ON", "for": 30})");
  runFor(500);
  ASSERT_EQ(relays(1), 0x10) << "the pulse did not start";
  opener.failures.assign(5, testing::portError(PortStatus::busy));
  TurnInput knock;
  knock.waiter = POLLIN;
  step(knock, 0);
  ASSERT_FALSE(line.open);
  EXPECT_LT(stopWith(SIGTERM), 1000);
  EXPECT_TRUE(daemon->done());
  EXPECT_EQ(relays(1), 0x00) << "the pulse's relay was left on";
  const auto offline = std::find_if(client.sent.begin(), client.sent.end(), [](const auto& s) {
    return s.topic == kBase + "bridge/state" && s.payload == "offline";
  });
  ASSERT_NE(offline, client.sent.end());
  const auto relayOff = std::find_if(client.sent.begin(), offline, [](const auto& s) {
    return s.topic == kBase + "card1/relay5" && s.payload == "OFF";
  });
  EXPECT_NE(relayOff, offline) << "offline came before the relay's end was published";
}

struct LoanCase {
  const char* name;
  bool pulse;             // a pulse's end waits for the line
  std::int64_t quietMs;   // nothing is said this long into the loan
  std::int64_t saidByMs;  // the borrower is named by then
};
void PrintTo(const LoanCase& c, std::ostream* os) { *os << c.name; }

class LoanPastItsTime : public DaemonLoop, public ::testing::WithParamInterface<LoanCase> {
 protected:
  std::vector<std::string> sentOn(const std::string& topic) const {
    std::vector<std::string> found;
    for (const auto& s : client.sent)
      if (s.topic == topic) found.push_back(s.payload);
    return found;
  }
};

// A run that keeps the line it was lent is named, once, and bridge/info says the line is lent
// until it is back.
TEST_P(LoanPastItsTime, NamesTheBorrower) {
  const LoanCase& c = GetParam();
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  if (c.pulse) {
    client.deliver(kBase + "card1/relay5/set", R"({"state": "ON", "for": 30})");
    runFor(200);
    ASSERT_EQ(relays(1), 0x10);
  }
  PortError busy = testing::portError(PortStatus::busy);
  busy.holder = "pid 4711 (schaltix)";
  opener.failures.assign(100000, busy);
  TurnInput knock;
  knock.waiter = POLLIN;
  step(knock, 0);
  ASSERT_FALSE(line.open);
  runFor(c.quietMs);
  EXPECT_EQ(logged("pid 4711"), 0) << "named before its time was up";
  runFor(c.saidByMs - c.quietMs);
  EXPECT_EQ(logged("lent to pid 4711 (schaltix)"), 1);
  const auto events = sentOn(kBase + "bridge/event");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) {
                            return e.find("line_lent") != std::string::npos &&
                                   e.find("pid 4711 (schaltix)") != std::string::npos;
                          }),
            1);
  ASSERT_FALSE(sentOn(kBase + "bridge/info").empty());
  EXPECT_NE(sentOn(kBase + "bridge/info").back().find(R"("line":"lent")"), std::string::npos);
  opener.failures.clear();
  runFor(100);
  EXPECT_TRUE(line.open);
  EXPECT_NE(sentOn(kBase + "bridge/info").back().find(R"("line":"connected")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Daemon, LoanPastItsTime,
                         ::testing::Values(LoanCase{"idle", false, 4500, 6000},
                                           LoanCase{"pulse_waiting", true, 1500, 2500}),
                         CaseName());

// A lost line that another run holds once it is back is tried as often as a run tries, not
// once in a while; an absent device is looked for twice a second, however long it is gone.
TEST_F(DaemonLoop, ALostPortIsTriedAsARunTriesForIt) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  opener.failures.assign(40, testing::portError(PortStatus::notFound, 2, "open"));
  TurnInput hangUp;
  hangUp.port = POLLHUP;
  step(hangUp, 0);
  ASSERT_FALSE(line.open);
  std::size_t before = opener.opens.size();
  runFor(10000);
  EXPECT_GE(opener.opens.size() - before, 19u) << "an absent device was looked for less often";
  opener.failures.assign(60, testing::portError(PortStatus::busy));
  runFor(1000);
  before = opener.opens.size();
  runFor(200);
  EXPECT_GE(opener.opens.size() - before, 8u) << "a port a run held was not tried as it tries";
  runFor(600);
  EXPECT_TRUE(line.open);
}

// While stopping, a knock is not answered: the pulses' ends come first.
TEST_F(DaemonLoop, DoesNotLendWhileStopping) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  const std::size_t opensBefore = opener.opens.size();
  TurnInput both;
  both.stop = SIGTERM;
  both.waiter = POLLIN;
  step(both, 0);
  EXPECT_EQ(daemon->waitFor().waiter, -1);
  for (int turns = 0; turns < 1000 && !daemon->done(); ++turns) step({}, 50);
  EXPECT_TRUE(daemon->done());
  EXPECT_TRUE(line.open) << "the line was let go during the stop";
  EXPECT_EQ(opener.opens.size(), opensBefore);
}

// A ring that stops answering holds nothing up: every read of the port is one that does not
// wait, no turn takes any of the line's time, the watchdog comes at its interval, the broker
// is served while the action tries its frames, and a stop is a stop.
TEST_F(DaemonLoop, ASilentRingHoldsUpNoTurn) {
  make(1000);
  runFor(1000);
  client.accept();
  runFor(500);
  line.onWrite = nullptr;  // the ring is silent from here on
  line.calls.clear();
  const std::size_t writes = line.writes.size();
  const int watchdogs = notifier.watchdogs;
  longestTurnUs = 0;
  client.deliver(kBase + "card1/relay2/set", "ON");
  runFor(100);
  ASSERT_EQ(line.writes.size(), writes + 1) << "the command did not go out";
  const std::size_t sent = client.sent.size();
  client.deliver(kBase + "card1/set", "not json");
  step({}, 0);
  ASSERT_GT(client.sent.size(), sent) << "the broker was not served while the action waited";
  EXPECT_EQ(client.sent.back().topic, kBase + "bridge/event");
  EXPECT_EQ(line.writes.size(), writes + 1) << "the action ended before its wait";
  runFor(2900);
  EXPECT_GE(line.writes.size(), writes + 3) << "the command was not tried again";
  EXPECT_GE(notifier.watchdogs - watchdogs, 3);
  EXPECT_EQ(longestTurnUs, 0u) << "a turn waited on the line";
  for (const std::string& call : line.calls) {
    if (call.rfind("read ", 0) != 0) continue;
    EXPECT_EQ(call.substr(call.rfind(' ')), " 0") << call;
  }
  EXPECT_LT(stopWith(SIGTERM), 1000);
  EXPECT_TRUE(daemon->done());
}

// The longest turn is in bridge/stats; in virtual time, where no call of a turn waits, it is
// nothing at all.
TEST_F(DaemonLoop, TheLongestTurnIsInTheStats) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  client.deliver(kBase + "card1/relay2/set", "ON");
  runFor(1500);
  const auto stats = std::find_if(client.sent.rbegin(), client.sent.rend(),
                                  [](const auto& s) { return s.topic == kBase + "bridge/stats"; });
  ASSERT_NE(stats, client.sent.rend());
  EXPECT_NE(stats->payload.find(R"("longest_turn_ms":0.0)"), std::string::npos) << stats->payload;
  EXPECT_EQ(daemon->longestTurnUs(), 0);
}

// A port whose read fails without a hang-up is no better than one that hung up: it is closed
// and opened again, and the line comes back, rather than the bridge staying down on a port
// the daemon keeps.
TEST_F(DaemonLoop, AnIoErrorWithoutAHangUpOpensThePortAgain) {
  make();
  runFor(1000);
  client.accept();
  runFor(500);
  const std::size_t opens = opener.opens.size();
  line.readError = testing::portError(PortStatus::ioFailed, 5, "read");
  client.deliver(kBase + "card1/relay2/set", "ON");
  step({}, 0);
  line.readError = {};
  EXPECT_FALSE(line.open) << "the failed port was kept";
  EXPECT_TRUE(std::find(notifier.statuses.begin(), notifier.statuses.end(),
                        "broker: connected (MQTT 5); line: down (port lost: card 1, command 6 "
                        "(set single): the port could not be read)") != notifier.statuses.end())
      << notifier.statuses.back();
  runFor(2000);
  EXPECT_EQ(opener.opens.size(), opens + 1);
  EXPECT_TRUE(line.open);
  EXPECT_EQ(notifier.statuses.back(), "broker: connected (MQTT 5); line: up, 2 cards");
}

}  // namespace
}  // namespace schaltix::daemon
