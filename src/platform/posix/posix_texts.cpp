/*
 * Builds the German terminal lines for a port that would not open, a card that stayed silent or a
 * command that was not written. Fixed texts are picked by status or errno, then converted, with
 * the port's name joined between converted pieces where one is given.
 */
#include "platform/posix/posix_texts.h"

#include <cerrno>

#include "text/console_text.h"

namespace schaltix {

namespace {

// In Windows-1252, as the program's other texts, and indented as the open-failure text is.
const char* refusalText(PortStatus cause) {
  switch (cause) {
    case PortStatus::badName:
      return "       Grund: Dieser Name wird nicht angenommen.";
    case PortStatus::notFound:
      return "       Grund: Dieses Ger\xE4t gibt es nicht.";
    case PortStatus::accessDenied:
      return "       Grund: Zugriff verweigert. Der Benutzer muss in der Gruppe dialout sein "
             "(adduser NAME dialout, dann neu anmelden).";
    case PortStatus::busy:
      return "       Grund: Ein anderes Programm h\xE4lt die Schnittstelle belegt.";
    case PortStatus::notSerial:
      return "       Grund: Das ist keine serielle Schnittstelle.";
    case PortStatus::setupFailed:
      return "       Grund: Die Schnittstelle nimmt die Einstellungen der Leitung nicht an.";
    // Named instead of left to a default, so that compiler switch warnings can point out a new
    // status.
    case PortStatus::ok:
    case PortStatus::hungUp:
    case PortStatus::ioFailed:
      break;
  }
  // Split because a hex escape takes in all hex digits after it: "\xF6ff" would be one value too
  // large for a char.
  return "       Grund: Die Schnittstelle l\xE4sst sich nicht \xF6"
         "ffnen.";
}

const char* writeFailureText(int error) {
  switch (error) {
    case 0:
      return "die Schnittstelle nahm nur einen Teil davon an.";
    // The same codes that goneError in posix_port.cpp takes for a vanished device.
    case EIO:
    case ENXIO:
    case ENODEV:
      return "die Schnittstelle ist nicht mehr erreichbar (Kabel oder Adapter abgezogen?).";
    default:
      return "Schreibfehler.";
  }
}

}  // namespace

std::string refusalLine(PortStatus cause) { return terminalMessage(refusalText(cause)); }

std::string noAnswerLine(std::string_view port) {
  // Only the last piece goes through terminalMessage, which ends the line.
  return terminalText("Keine Relaiskarte hat an ") + shownAsTyped(port) +
         terminalMessage(
             " geantwortet: bitte beide Richtungen des Kabels (zur Karte und zur\xFC"
             "ck) und die Stromversorgung der Karte pr\xFC"
             "fen.");
}

std::string notWrittenLine(std::string_view port, int error) {
  return terminalText("Das Kommando ging nicht an ") + shownAsTyped(port) +
         terminalText(" hinaus: ") + terminalMessage(writeFailureText(error));
}

}  // namespace schaltix
