// The pseudo-terminal that stands in for the serial line, and the settings the program
// on the other side gave it.
#pragma once

#include <string>

namespace vcard {

struct LineSettings {
  unsigned speed = 0;  // baud
  int dataBits = 8;
  char parity = 'N';  // N, E, O, M or S
  int stopBits = 1;
  bool rtsCts = false;  // CRTSCTS
  bool xonOut = false;  // IXON
  bool xonIn = false;   // IXOFF
};

// "speed=19200 data=8 parity=N stop=1 crtscts=0 ixon=0 ixoff=0"
std::string describe(const LineSettings& settings);

struct PseudoTerminal {
  int master = -1;
  int slave = -1;  // held open so the line survives the program closing its end
  std::string slavePath;
};

// Opens a pseudo-terminal in raw mode, but at 300 baud with two stop bits and both kinds of
// handshake, so that these settings, seen later, are the program's own. (It asks for 7E2
// too, but Linux holds a pseudo-terminal at 8 bits without parity whatever is asked.)
// False on failure.
bool openLine(PseudoTerminal& line);
void closeLine(PseudoTerminal& line);

LineSettings readSettings(const PseudoTerminal& line);

}  // namespace vcard
