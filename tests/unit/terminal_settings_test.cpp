/*
 * Checks how a Dcb, or the neutral line settings, becomes a termios, and how a Dcb's DTR and RTS
 * controls become masks of modem lines. The conversions work on structs in memory, so no terminal
 * is opened. The Dcb tests take programDcb(), change a field or two and convert the result onto
 * usedTerminal(). Because that terminal has its flags full of set bits, a bit the conversion
 * forgets to clear fails a test. Tables of cases hold the variants, each with a captureless lambda
 * or plain values for what differs.
 */
#include "platform/posix/terminal_settings.h"

#include <sys/ioctl.h>

#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include "case_name.h"

#include "program_dcb.h"

namespace schaltix {
namespace {

using namespace win;
using testing::programDcb;

// A terminal as another program may have left it: every flag on, cooked, echoing, at 300 baud.
termios usedTerminal() {
  // Zeroing the whole struct first gives the padding and the fields not set below a defined value;
  // the refusal test compares whole structs with memcmp.
  termios settings;
  std::memset(&settings, 0, sizeof settings);
  settings.c_iflag = ~tcflag_t{0};
  settings.c_oflag = ~tcflag_t{0};
  settings.c_cflag = ~tcflag_t{0};
  settings.c_lflag = ~tcflag_t{0};
  // The speeds come after c_cflag: where the system keeps the speed code in bits of c_cflag, as
  // Linux does, the assignment above would overwrite it.
  cfsetispeed(&settings, B300);
  cfsetospeed(&settings, B300);
  return settings;
}

TEST(TerminalSettings, TheProgramsLineIsRaw19200EightNOneWithoutHandshake) {
  termios line = usedTerminal();
  // An assertion, because after a refusal the checks below would only read the leftover flags.
  ASSERT_TRUE(toTerminalSettings(programDcb(), line));
  EXPECT_EQ(cfgetospeed(&line), B19200);
  EXPECT_EQ(cfgetispeed(&line), B19200);
  // CSIZE is a field of several bits, so it is compared as a whole value and not tested like a
  // single flag.
  EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  // CREAD turns the receiver on, and CLOCAL keeps the terminal from waiting for a carrier signal.
  EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
  // Each of these would alter or swallow binary data: IXON takes 0x11 and 0x13 as flow control,
  // ICRNL turns 0x0d into 0x0a, ISTRIP clears the top bit.
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL | INLCR | IGNCR | BRKINT |
                            PARMRK | IGNPAR | IGNBRK),
            0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there and runs no
  // timer.
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], 0);
#ifdef CMSPAR
  EXPECT_EQ(line.c_cflag & CMSPAR, 0u);
#endif
#ifdef CIBAUD
  EXPECT_EQ(line.c_cflag & CIBAUD, 0u);  // else the kernel would keep another input speed
#endif
}

// One change to the program's Dcb and the flags it must lead to. Only bits inside a mask are
// compared, so a value bit missing from its mask could not match, and a mask bit missing from the
// value must be clear.
struct LineCase {
  const char* name;
  void (*change)(Dcb&);
  tcflag_t cflag;  // the bits of `cflagMask` that must be set
  tcflag_t cflagMask;
  tcflag_t iflag;  // likewise for the input flags
  tcflag_t iflagMask;
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CSTOPB;
#ifdef CMSPAR
constexpr tcflag_t kStick = CMSPAR;
#else
// Zero adds nothing to a mask, so the tables below compile with or without stick parity.
constexpr tcflag_t kStick = 0;
#endif

class LineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettings, GiveTheTerminalFlags) {
  const LineCase& c = GetParam();
  Dcb dcb = programDcb();
  // Fields the change leaves alone keep the program's 8 data bits, no parity and one stop bit,
  // which is why "8O2" sets no ByteSize.
  c.change(dcb);
  termios line = usedTerminal();
  ASSERT_TRUE(toTerminalSettings(dcb, line));
  EXPECT_EQ(line.c_cflag & c.cflagMask, c.cflag);
  EXPECT_EQ(line.c_iflag & c.iflagMask, c.iflag);
}

// Even parity is PARENB with PARODD clear, odd parity is both. termios has a single flag for
// longer stop bits, so "5N1.5" expects the same CSTOPB as two stop bits do; the five data bits
// make the difference.
INSTANTIATE_TEST_SUITE_P(
    Frames, LineSettings,
    ::testing::Values(LineCase{"7E1", [](Dcb& d) { d.ByteSize = 7, d.Parity = EVENPARITY; },
                               CS7 | PARENB, kFrame | kStick, 0, 0},
                      LineCase{"8O2",
                               [](Dcb& d) { d.Parity = ODDPARITY, d.StopBits = TWOSTOPBITS; },
                               CS8 | PARENB | PARODD | CSTOPB, kFrame | kStick, 0, 0},
                      LineCase{"6N1", [](Dcb& d) { d.ByteSize = 6; }, CS6, kFrame, 0, 0},
                      LineCase{"5N1.5", [](Dcb& d) { d.ByteSize = 5, d.StopBits = ONE5STOPBITS; },
                               CS5 | CSTOPB, kFrame, 0, 0}),
    CaseName());

// CRTSCTS covers both directions, so either the CTS or the RTS setting alone turns it on, while
// enable and toggle must clear the bit left by the used terminal. For xon_xoff, IXANY is in the
// mask but not in the value: only XON may restart output. For parity_check, IGNPAR and PARMRK must
// be clear, so a bad byte is neither dropped nor marked.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, LineSettings,
    ::testing::Values(
        LineCase{"cts_flow", [](Dcb& d) { d.fOutxCtsFlow = true; }, CRTSCTS, CRTSCTS, 0, 0},
        LineCase{"rts_handshake", [](Dcb& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, CRTSCTS,
                 CRTSCTS, 0, 0},
        LineCase{"rts_enabled", [](Dcb& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0, CRTSCTS, 0,
                 0},
        LineCase{"rts_toggle", [](Dcb& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0, CRTSCTS, 0,
                 0},
        LineCase{"xon_xoff", [](Dcb& d) { d.fOutX = d.fInX = true; }, 0, 0, IXON | IXOFF,
                 IXON | IXOFF | IXANY},
        LineCase{"parity_check", [](Dcb& d) { d.Parity = EVENPARITY, d.fParity = true; }, PARENB,
                 PARENB, INPCK, INPCK | IGNPAR | PARMRK}),
    CaseName());

#ifdef CMSPAR
// CMSPAR makes the parity bit constant and PARODD then picks its level: set for mark, clear for
// space.
INSTANTIATE_TEST_SUITE_P(StickParity, LineSettings,
                         ::testing::Values(LineCase{"mark", [](Dcb& d) { d.Parity = MARKPARITY; },
                                                    CS8 | PARENB | PARODD | CMSPAR, kFrame | CMSPAR,
                                                    0, 0},
                                           LineCase{"space", [](Dcb& d) { d.Parity = SPACEPARITY; },
                                                    CS8 | PARENB | CMSPAR, kFrame | CMSPAR, 0, 0}),
                         CaseName());
#else
// Without CMSPAR these two must be refused and not quietly turned into odd or even parity.
TEST(TerminalSettings, MarkAndSpaceParityCannotBeHadWithoutStickParity) {
  for (const Byte parity : {MARKPARITY, SPACEPARITY}) {
    Dcb dcb = programDcb();
    dcb.Parity = parity;
    termios line = usedTerminal();
    EXPECT_FALSE(toTerminalSettings(dcb, line));
  }
}
#endif

// The neutral port's settings make the same raw line, in every shape a line can have.
TEST(TerminalSettings, TheNeutralSettingsGiveTheirShapeRawAndWithoutHandshake) {
  // The settings type is written with its full namespace because plain LineSettings means the test
  // fixture in here.
  struct ShapeCase {
    ::schaltix::LineSettings settings;
    speed_t speed;
    tcflag_t shape;
  };
  constexpr tcflag_t kShape = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
  // The empty braces of the first case pin the defaults: 19200 baud, 8 data bits, no parity, one
  // stop bit.
  for (const ShapeCase& c :
       {ShapeCase{{}, B19200, CS8},
        ShapeCase{{9600, 7, LineParity::even, LineStopBits::two}, B9600, CS7 | PARENB | CSTOPB},
        ShapeCase{{115200, 8, LineParity::odd, LineStopBits::one}, B115200, CS8 | PARENB | PARODD},
        ShapeCase{{1200, 5, LineParity::none, LineStopBits::one}, B1200, CS5}}) {
    // A fresh used terminal each round, so no case profits from flags the one before has cleared.
    termios line = usedTerminal();
    ASSERT_TRUE(toTerminalSettings(c.settings, line)) << c.settings.baud;
    EXPECT_EQ(cfgetospeed(&line), c.speed);
    EXPECT_EQ(line.c_cflag & kShape, c.shape) << c.settings.baud;
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | INPCK), 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
  termios line = usedTerminal();
  EXPECT_FALSE(toTerminalSettings(::schaltix::LineSettings{12345}, line));
}

// A change to the Dcb after which the conversion must say no.
struct Refusal {
  const char* name;
  void (*change)(Dcb&);
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class LinesTheTerminalCannotGive : public ::testing::TestWithParam<Refusal> {};

// A refusal has to be all or nothing: a conversion that wrote the speed before it found a bad
// parity would fail the byte comparison, although it returned false.
TEST_P(LinesTheTerminalCannotGive, AreRefusedAndLeaveTheSettingsAsTheyWere) {
  Dcb dcb = programDcb();
  GetParam().change(dcb);
  const termios before = usedTerminal();
  termios line = before;
  EXPECT_FALSE(toTerminalSettings(dcb, line));
  EXPECT_EQ(std::memcmp(&line, &before, sizeof line), 0);
}

// Zero needs a refusal of its own, since termios has B0, which means hang up. CSIZE knows 5 to 8
// data bits, so 4 and 9 lie just outside. One and a half stop bits go only with five data bits,
// and two do not go with five.
INSTANTIATE_TEST_SUITE_P(
    Lines, LinesTheTerminalCannotGive,
    ::testing::Values(
        Refusal{"speed_without_constant", [](Dcb& d) { d.BaudRate = 12345; }},
        Refusal{"speed_zero", [](Dcb& d) { d.BaudRate = 0; }},
        Refusal{"four_data_bits", [](Dcb& d) { d.ByteSize = 4; }},
        Refusal{"nine_data_bits", [](Dcb& d) { d.ByteSize = 9; }},
        Refusal{"unknown_parity", [](Dcb& d) { d.Parity = 5; }},
        Refusal{"unknown_stop_bits", [](Dcb& d) { d.StopBits = 3; }},
        Refusal{"one_and_a_half_at_eight_bits", [](Dcb& d) { d.StopBits = ONE5STOPBITS; }},
        Refusal{"two_at_five_bits", [](Dcb& d) { d.ByteSize = 5, d.StopBits = TWOSTOPBITS; }}),
    CaseName());

TEST(TerminalSettings, EveryCommonSpeedHasItsConstant) {
  // A speed_t is a code that need not equal the baud rate, so the pairs are written out.
  const std::pair<std::uint32_t, speed_t> speeds[] = {{300, B300},     {9600, B9600},
                                                      {19200, B19200}, {38400, B38400},
                                                      {57600, B57600}, {115200, B115200}};
  for (const auto& [baud, code] : speeds) {
    Dcb dcb = programDcb();
    dcb.BaudRate = baud;
    termios line = usedTerminal();
    ASSERT_TRUE(toTerminalSettings(dcb, line)) << baud;
    EXPECT_EQ(cfgetospeed(&line), code) << baud;
  }
}

// Both masks hold TIOCM bits. A line that is in neither mask is to be left as it is.
struct ControlCase {
  std::uint32_t dtrControl;
  std::uint32_t rtsControl;
  int raise;
  int drop;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
  *os << "dtr " << c.dtrControl << " rts " << c.rtsControl;
}

class ModemControlTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ModemControlTest, SwitchesOnlyTheLinesWhoseControlIsEnabledOrDisabled) {
  const ControlCase& c = GetParam();
  Dcb dcb = programDcb();
  dcb.fDtrControl = c.dtrControl;
  dcb.fRtsControl = c.rtsControl;
  const ModemControl control = modemControl(dcb);
  EXPECT_EQ(control.raise, c.raise);
  EXPECT_EQ(control.drop, c.drop);
}

// Handshake and toggle put a line in neither mask. In the last case DTR is disabled and so
// dropped, while RTS, on toggle, appears nowhere.
INSTANTIATE_TEST_SUITE_P(
    Lines, ModemControlTest,
    ::testing::Values(ControlCase{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0,
                                  TIOCM_DTR | TIOCM_RTS},
                      ControlCase{DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, TIOCM_DTR | TIOCM_RTS, 0},
                      ControlCase{DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, TIOCM_DTR, TIOCM_RTS},
                      ControlCase{DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, 0, 0},
                      ControlCase{DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE, 0, TIOCM_DTR}),
    CaseName());

// Single lines show a swapped pair, such as DSR taken for CTS; the sum at the end shows a bit that
// overwrites another instead of joining it.
TEST(ModemStatusBits, EachLineGivesItsOwnBit) {
  EXPECT_EQ(modemStatusBits(0), 0u);
  EXPECT_EQ(modemStatusBits(TIOCM_CAR), MS_RLSD_ON);
  EXPECT_EQ(modemStatusBits(TIOCM_DSR), MS_DSR_ON);
  EXPECT_EQ(modemStatusBits(TIOCM_CTS), MS_CTS_ON);
  EXPECT_EQ(modemStatusBits(TIOCM_RNG), MS_RING_ON);
  // Lines the program does not wait for stay out of it.
  EXPECT_EQ(modemStatusBits(TIOCM_DTR | TIOCM_RTS | TIOCM_LE), 0u);
  EXPECT_EQ(modemStatusBits(TIOCM_CAR | TIOCM_DSR | TIOCM_CTS | TIOCM_RNG),
            MS_RLSD_ON | MS_DSR_ON | MS_CTS_ON | MS_RING_ON);
}

}  // namespace
}  // namespace schaltix
