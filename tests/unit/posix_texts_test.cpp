/*
 * Checks the German sentences the POSIX side gives when a port is refused, when the card stays
 * silent and when a command cannot be written. Each expected text stands here in full, with its
 * umlauts as two UTF-8 bytes each, and is compared as one whole string, line feed included. The
 * refusals and the write errors run as tables of cases through parameterized tests, while the
 * silent card has a single test.
 */
#include "platform/posix/posix_texts.h"

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace schaltix {
namespace {

// Written out again in UTF-8, byte for byte, so that a slip in the program's copy shows.
struct RefusalCase {
  PortStatus cause;
  std::string line;
};

class RefusalText : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalText, IsOneLineUnderTheOpenFailureInUtf8) {
  EXPECT_EQ(refusalLine(GetParam().cause), GetParam().line);
}

// Two literals break after \xB6 because a hex escape takes in every hex digit that follows:
// unbroken, the first f of "ffnen" would join it. hungUp and ioFailed expect the same sentence.
INSTANTIATE_TEST_SUITE_P(
    Causes, RefusalText,
    ::testing::Values(
        RefusalCase{PortStatus::badName, "       Grund: Dieser Name wird nicht angenommen.\n"},
        RefusalCase{PortStatus::notFound, "       Grund: Dieses Ger\xC3\xA4t gibt es nicht.\n"},
        RefusalCase{PortStatus::accessDenied,
                    "       Grund: Zugriff verweigert. Der Benutzer muss in der Gruppe dialout "
                    "sein (adduser NAME dialout, dann neu anmelden).\n"},
        RefusalCase{PortStatus::busy,
                    "       Grund: Ein anderes Programm h\xC3\xA4lt die Schnittstelle belegt.\n"},
        RefusalCase{PortStatus::notSerial, "       Grund: Das ist keine serielle Schnittstelle.\n"},
        RefusalCase{PortStatus::setupFailed,
                    "       Grund: Die Schnittstelle nimmt die Einstellungen der Leitung nicht "
                    "an.\n"},
        RefusalCase{PortStatus::hungUp,
                    "       Grund: Die Schnittstelle l\xC3\xA4sst sich nicht \xC3\xB6"
                    "ffnen.\n"},
        RefusalCase{PortStatus::ioFailed,
                    "       Grund: Die Schnittstelle l\xC3\xA4sst sich nicht \xC3\xB6"
                    "ffnen.\n"}));

TEST(NoAnswerLine, NamesThePortAsTypedAndWhatToCheck) {
  // The two bytes of the umlaut pass unchanged, but the escape byte 0x1b must come out as the four
  // visible characters \x1b, so that a terminal prints the name instead of obeying it.
  EXPECT_EQ(noAnswerLine("/dev/usb-M\xC3\xBCller\x1b[2J"),
            "Keine Relaiskarte hat an /dev/usb-M\xC3\xBCller\\x1b[2J geantwortet: bitte beide "
            "Richtungen des Kabels (zur Karte und zur\xC3\xBC"
            "ck) und die Stromversorgung der Karte pr\xC3\xBC"
            "fen.\n");
}

struct WriteCase {
  const char* name;
  // An errno value, or 0 for a write that took only part of the bytes and so left no error.
  int error;
  std::string cause;
};

// gtest finds this overload by argument type and prints the case name when a test fails.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class NotWrittenLine : public ::testing::TestWithParam<WriteCase> {};

TEST_P(NotWrittenLine, NamesThePortAndTheCause) {
  EXPECT_EQ(notWrittenLine("COM2", GetParam().error),
            "Das Kommando ging nicht an COM2 hinaus: " + GetParam().cause + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NotWrittenLine,
    ::testing::Values(
        WriteCase{"Gone", EIO,
                  "die Schnittstelle ist nicht mehr erreichbar (Kabel oder Adapter abgezogen?)."},
        WriteCase{"NoDevice", ENXIO,
                  "die Schnittstelle ist nicht mehr erreichbar (Kabel oder Adapter abgezogen?)."},
        WriteCase{"Short", 0, "die Schnittstelle nahm nur einen Teil davon an."},
        WriteCase{"Other", ENOSPC, "Schreibfehler."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace schaltix
