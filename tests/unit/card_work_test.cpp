// What the daemon makes of a run's request through it: the wait it is given and whether it is
// taken at all.
#include "daemon/card_work.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "case_name.h"

namespace schaltix::daemon {
namespace {

struct TimeoutCase {
  const char* name;
  std::uint32_t asked;
  std::uint32_t own;
  std::uint32_t given;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class AskedTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(AskedTimeout, IsNeverLongerThanTheBridgesOwn) {
  EXPECT_EQ(askedTimeoutMs(GetParam().asked, GetParam().own), GetParam().given);
}

INSTANTIATE_TEST_SUITE_P(Daemon, AskedTimeout,
                         ::testing::Values(TimeoutCase{"none_asked", 0, 250, 250},
                                           TimeoutCase{"shorter", 100, 250, 100},
                                           TimeoutCase{"the_same", 250, 250, 250},
                                           TimeoutCase{"longer", 60000, 250, 250},
                                           TimeoutCase{"the_longest", 0xFFFFFFFF, 1000, 1000}),
                         CaseName());

struct RefusalCase {
  const char* name;
  card::ActionKind action;
  std::uint32_t timeoutMs;
  std::optional<std::int64_t> watchdogMs;
  bool refused;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// A read waits for three answers, each its wait and as long again for one cut short.
TEST_P(Refusal, OnlyWhatCouldOutlastHalfTheWatchdog) {
  const RefusalCase& c = GetParam();
  const bridge::CardRequest request{c.action, 1, 0x01, c.timeoutMs};
  const std::optional<std::string> why = refusalOf(request, c.timeoutMs, 0, c.watchdogMs);
  EXPECT_EQ(why.has_value(), c.refused) << why.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, Refusal,
    ::testing::Values(
        RefusalCase{"no_watchdog", card::ActionKind::toggleOnce, 60000, std::nullopt, false},
        RefusalCase{"a_read_within", card::ActionKind::readRelays, 250, 15000, false},
        RefusalCase{"a_read_just_within", card::ActionKind::readRelays, 2500, 15000, false},
        RefusalCase{"a_read_just_past", card::ActionKind::readRelays, 2501, 15000, true},
        RefusalCase{"a_toggle_past_where_a_read_is_not", card::ActionKind::toggleOnce, 1000, 7000,
                    true},
        RefusalCase{"a_setup_waits_a_second_at_least", card::ActionKind::setUpRing, 1, 3000, true}),
    CaseName());

TEST(Daemon, ARefusalSaysWhy) {
  const bridge::CardRequest request{card::ActionKind::readRelays, 1, 0, 60000};
  EXPECT_EQ(refusalOf(request, 60000, 0, 15000),
            "refused: with its answers waited for 60000 ms it could hold the line for 360 s, "
            "more than half the service's watchdog time (30 s)");
}

}  // namespace
}  // namespace schaltix::daemon
