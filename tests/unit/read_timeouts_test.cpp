// How long the POSIX binding lets a read wait, against what Windows does with the same
// read timeouts.
#include "platform/posix/read_timeouts.h"

#include <gtest/gtest.h>

#include <ostream>

namespace schaltix {
namespace {

using win::CommTimeouts;
using win::MAXDWORD;

// One call of nextReadWait with the result it must give. An ms of -1 means a wait without limit,
// and ms is not compared when done is true.
struct Row {
  const char* name;
  CommTimeouts timeouts;
  // The bytes the read asked for and those it already has.
  std::uint32_t count, got;
  std::int64_t elapsedMs;
  bool done;
  int ms;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class NextReadWait : public ::testing::TestWithParam<Row> {};

TEST_P(NextReadWait, MatchesWindows) {
  const Row& row = GetParam();
  const ReadWait wait = nextReadWait(row.timeouts, row.count, row.got, row.elapsedMs);
  EXPECT_EQ(wait.done, row.done);
  if (!row.done) {
    EXPECT_EQ(wait.ms, row.ms);
  }
}

// The first three timeouts are the interval, the multiplier per byte and the constant. With 10 and
// 50 a read of 4 bytes gets 4 * 10 + 50 = 90 ms: 70 are left after 20, and at 90 it ends even with
// 1 byte of 4. The interval is not reduced by the elapsed time, so 20 stays 20 at 500 ms, but a
// total with less left wins: 30 - 15 = 15. In first-byte mode a single byte ends the read, though
// 64 were asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, NextReadWait,
    ::testing::Values(
        Row{"full_read_is_done", {0, 0, 0, 0, 0}, 4, 4, 0, true, 0},
        Row{"all_zero_waits_without_bound", {0, 0, 0, 0, 0}, 4, 1, 5000, false, -1},
        Row{"maxdword_alone_looks_once", {MAXDWORD, 0, 0, 0, 0}, 4, 0, 0, false, 0},
        Row{"maxdword_alone_returns_what_came", {MAXDWORD, 0, 0, 0, 0}, 4, 2, 0, true, 0},
        Row{"first_byte_mode_waits_the_constant",
            {MAXDWORD, MAXDWORD, 250, 0, 0},
            64,
            0,
            0,
            false,
            250},
        Row{"first_byte_mode_counts_down", {MAXDWORD, MAXDWORD, 250, 0, 0}, 64, 0, 100, false, 150},
        Row{"first_byte_mode_gives_up_at_the_constant",
            {MAXDWORD, MAXDWORD, 250, 0, 0},
            64,
            0,
            250,
            true,
            0},
        Row{"first_byte_mode_ends_at_a_byte", {MAXDWORD, MAXDWORD, 250, 0, 0}, 64, 1, 3, true, 0},
        Row{"total_is_multiplier_times_count_plus_constant",
            {0, 10, 50, 0, 0},
            4,
            0,
            20,
            false,
            70},
        Row{"total_runs_out", {0, 10, 50, 0, 0}, 4, 1, 90, true, 0},
        Row{"interval_only_after_the_first_byte", {20, 0, 0, 0, 0}, 4, 0, 0, false, -1},
        Row{"interval_between_bytes", {20, 0, 0, 0, 0}, 4, 1, 500, false, 20},
        Row{"the_shorter_of_interval_and_total", {20, 0, 30, 0, 0}, 4, 1, 15, false, 15}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace schaltix
