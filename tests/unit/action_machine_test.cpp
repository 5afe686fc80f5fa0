// The card actions as machines, driven the way an event loop drives them (every read returns
// at once, the clock moves to the next arrival or deadline, the silence is handed over once
// the deadline has passed), against the same actions run by the blocking calls on an equal
// ring: the same frames, the same results word for word, the same answer delay learnt.
#include "card/action_machine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_port.h"
#include "virtual_ring.h"

namespace schaltix::card {
namespace {

using testing::FakeLine;
using testing::FakePort;
using testing::VirtualClock;
using testing::VirtualRing;

// Driven as a poll loop drives it; a machine that never finishes fails the test, not hangs it.
ActionResult byEvents(FakeLine& line, FakePort& port, ActionMachine& machine) {
  VirtualClock& clock = line.clock;
  for (int steps = 0; steps < 100000; ++steps) {
    const LineStep step = machine.step();
    const auto nowMs = static_cast<std::int64_t>(clock.nowUs / 1000);
    switch (step.need) {
      case Need::purge:
        machine.portDone(port.purgeInput(), nowMs);
        break;
      case Need::write:
        machine.portDone(port.write(frameText(step)), nowMs);
        break;
      case Need::read: {
        char buffer[4];
        const PortRead got = port.read(buffer, step.atMost, 0);
        if (failed(got.error) || got.count > 0) {
          machine.readDone(got.error, std::string_view(buffer, got.count), nowMs);
          break;
        }
        std::uint64_t untilUs = static_cast<std::uint64_t>(step.deadlineMs) * 1000;
        if (const auto next = line.nextArrivalUs(); next && *next < untilUs) untilUs = *next;
        if (untilUs > clock.nowUs) clock.nowUs = untilUs;
        if (!line.landed() && clock.nowUs >= static_cast<std::uint64_t>(step.deadlineMs) * 1000)
          machine.readDone({}, {}, static_cast<std::int64_t>(clock.nowUs / 1000));
        break;
      }
      case Need::finished:
        port.setAnswerDelayMs(machine.answerDelayMs());
        return machine.result();
    }
  }
  ADD_FAILURE() << "the machine did not finish";
  return {};
}

// One ring of virtual cards on a fake line, as each of the two drivers meets it.
struct Bench {
  explicit Bench(const std::vector<std::string>& options) : ring(line, options) {}
  VirtualClock clock{1'000'000'000};
  FakeLine line{clock};
  FakePort port{line};
  VirtualRing ring;
};

struct MachineCase {
  const char* name;
  std::vector<std::string> ring;
  std::uint32_t inactivityMs;
  std::vector<ActionRequest> actions;
};
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class ByEvents : public ::testing::TestWithParam<MachineCase> {};

TEST_P(ByEvents, AreWhatTheBlockingCallsAre) {
  const MachineCase& c = GetParam();
  Bench blocking(c.ring);
  Bench events(c.ring);
  for (std::size_t i = 0; i < c.actions.size(); ++i) {
    const ActionRequest& request = c.actions[i];
    SCOPED_TRACE("action " + std::to_string(i));
    const ActionResult expected = runAction(blocking.port, request, c.inactivityMs);
    ActionMachine machine(request, c.inactivityMs, events.port.answerDelayMs());
    const ActionResult got = byEvents(events.line, events.port, machine);
    EXPECT_EQ(got.outcome, expected.outcome);
    EXPECT_EQ(got.detail, expected.detail);
    EXPECT_EQ(got.tries, expected.tries);
    EXPECT_EQ(got.portError.status, expected.portError.status);
    ASSERT_EQ(got.cards.size(), expected.cards.size());
    for (std::size_t n = 0; n < got.cards.size(); ++n) {
      EXPECT_EQ(got.cards[n].address, expected.cards[n].address);
      EXPECT_EQ(got.cards[n].data, expected.cards[n].data);
    }
    EXPECT_EQ(events.port.answerDelayMs(), blocking.port.answerDelayMs());
    EXPECT_EQ(events.line.writes, blocking.line.writes);
  }
  EXPECT_EQ(events.ring.chain().cards.size(), blocking.ring.chain().cards.size());
  for (std::size_t n = 0; n < events.ring.chain().cards.size(); ++n)
    EXPECT_EQ(events.ring.chain().cards[n].relays, blocking.ring.chain().cards[n].relays);
}

constexpr ActionRequest setUp{ActionKind::setUpRing, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Machine, ByEvents,
    ::testing::Values(
        MachineCase{"every_action_on_three_cards",
                    {"--wire", "--cards", "3"},
                    250,
                    {setUp,
                     {ActionKind::readRelays, 0, 0, 0},
                     {ActionKind::switchOn, 2, 0x10, 0},
                     {ActionKind::toggleOnce, 0, 0x01, 0},
                     {ActionKind::toggleOnce, 3, 0x81, 0},
                     {ActionKind::pulseOn, 1, 0x02, 0},
                     {ActionKind::pulseOff, 1, 0x02, 0},
                     {ActionKind::readOptions, 1, 0, 0},
                     {ActionKind::setOptions, 1, 3, 0},
                     {ActionKind::setRelays, 0, 0x81, 0},
                     {ActionKind::switchOff, 0, 0x80, 0},
                     {ActionKind::readRelays, 9, 0, 0}}},
        MachineCase{"a_late_ring_teaches_its_delay",
                    {"--wire", "--cards", "2", "--late", "400"},
                    250,
                    {setUp, {ActionKind::readRelays, 2, 0, 0}, {ActionKind::toggleOnce, 1, 4, 0}}},
        MachineCase{"lost_answers_and_a_toggle_read_back",
                    {"--wire", "--cards", "2", "--drop-reply", "2", "--drop-reply", "4",
                     "--drop-reply", "5"},
                    100,
                    {setUp,
                     {ActionKind::toggleOnce, 0, 0x01, 0},
                     {ActionKind::switchOn, 1, 0x08, 0},
                     {ActionKind::pulseOn, 2, 0x08, 0}}},
        MachineCase{"corrupt_and_spoilt_answers",
                    {"--wire", "--cards", "3", "--corrupt", "2", "--spoil-answer", "3",
                     "--spoil-answer", "5"},
                    100,
                    {setUp,
                     {ActionKind::switchOn, 0, 0x01, 0},
                     {ActionKind::toggleOnce, 0, 0x02, 0},
                     {ActionKind::readRelays, 0, 0, 0}}},
        MachineCase{"garbage_ahead_of_every_answer",
                    {"--wire", "--cards", "1", "--garbage", "3", "--seed", "7"},
                    100,
                    {setUp, {ActionKind::readRelays, 1, 0, 0}, {ActionKind::toggleOnce, 1, 1, 0}}},
        MachineCase{"a_silent_line",
                    {"--silent"},
                    50,
                    {setUp, {ActionKind::readRelays, 1, 0, 0}, {ActionKind::pulseOn, 1, 1, 0}}}),
    CaseName());

}  // namespace
}  // namespace schaltix::card
