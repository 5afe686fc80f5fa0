// The POSIX console system's stop requests: which signals a pulse holds, and that a held one
// ends the wait at once and only once; and what a locale's name says of its character set.
#include "platform/posix/posix_console.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace schaltix {
namespace {

// The signal mask and one signal's action as they were, back after the test.
class SignalsRestored : public ::testing::Test {
 protected:
  void SetUp() override {
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGUSR1, nullptr, &usr1_);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &usr1_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_{};
  struct sigaction usr1_ {};
};

TEST_F(SignalsRestored, APulseHoldsEverySignalThatWouldEndTheRunButTheFaultsAndTheIgnored) {
  const sigset_t held = endingSignalsNotIgnored();
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                           SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX})
    EXPECT_EQ(sigismember(&held, signal), 1) << signal;
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGKILL,
                           SIGSTOP, SIGCHLD, SIGWINCH, SIGCONT})
    EXPECT_EQ(sigismember(&held, signal), 0) << signal;

  signal(SIGUSR1, SIG_IGN);
  const sigset_t withoutIgnored = endingSignalsNotIgnored();
  EXPECT_EQ(sigismember(&withoutIgnored, SIGUSR1), 0);
}

TEST_F(SignalsRestored, AHeldSignalEndsTheWaitAtOnceAndIsTakenByIt) {
  PosixConsole console(endingSignalsNotIgnored());
  ASSERT_TRUE(console.holdStopRequests());
  raise(SIGUSR2);
  EXPECT_EQ(console.waitForStop(60000), SIGUSR2);
  EXPECT_EQ(console.waitForStop(0), 0);
}

TEST(PosixConsoleClock, GivesATimeOfDay) {
  PosixConsole console(endingSignalsNotIgnored());
  const TimeOfDay now = console.timeOfDay();
  EXPECT_GE(now.hour, 0);
  EXPECT_LT(now.hour, 24);
  EXPECT_LT(now.minute, 60);
  EXPECT_LT(now.second, 61);
}

struct LocaleCase {
  const char* lcAll;
  const char* lcCtype;
  const char* lang;
  std::optional<bool> utf8;
};

class LocaleName : public ::testing::TestWithParam<LocaleCase> {};

// The C library's order: LC_ALL, then LC_CTYPE, then LANG, an empty one as if unset; only a
// name without a character set needs the locale loaded.
TEST_P(LocaleName, SaysWhatItsCharacterSetIs) {
  const LocaleCase& c = GetParam();
  EXPECT_EQ(utf8ByLocaleName(c.lcAll, c.lcCtype, c.lang), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    PosixConsole, LocaleName,
    ::testing::Values(LocaleCase{nullptr, nullptr, nullptr, false}, LocaleCase{"", "", "", false},
                      LocaleCase{nullptr, nullptr, "C", false},
                      LocaleCase{nullptr, nullptr, "POSIX", false},
                      LocaleCase{nullptr, nullptr, "C.UTF-8", true},
                      LocaleCase{nullptr, nullptr, "de_DE.utf8", true},
                      LocaleCase{nullptr, nullptr, "en_US.UTF-8@euro", true},
                      LocaleCase{nullptr, nullptr, "de_DE.ISO-8859-15@euro", false},
                      LocaleCase{nullptr, nullptr, "ja_JP.eucJP", false},
                      LocaleCase{"C", nullptr, "de_DE.UTF-8", false},
                      LocaleCase{"", "de_DE.UTF-8", "C", true},
                      LocaleCase{nullptr, "C", "de_DE.UTF-8", false},
                      LocaleCase{nullptr, nullptr, "de_DE", std::nullopt},
                      LocaleCase{nullptr, nullptr, "de_DE@euro", std::nullopt},
                      LocaleCase{nullptr, nullptr, "/home/me/locale.UTF-8", std::nullopt}));

}  // namespace
}  // namespace schaltix
