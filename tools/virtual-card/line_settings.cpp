/*
 * Opens a pseudo-terminal and translates its termios flags into plain numbers and letters for the
 * log. openLine has to succeed before readSettings can tell anything, because the settings are
 * read through the slave descriptor it leaves open; closeLine comes last.
 */
#include "line_settings.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

namespace vcard {

namespace {

unsigned baud(speed_t speed) {
  struct Entry {
    speed_t code;
    unsigned baud;
  };
  static constexpr Entry kSpeeds[] = {
      {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
      {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
      {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
      {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
  for (const Entry& entry : kSpeeds)
    if (entry.code == speed) return entry.baud;
  // A speed outside the table gives UINT_MAX, which keeps it apart from B0, a real entry with the
  // value 0.
  return UINT_MAX;
}

int dataBits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

char parity(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return 'N';
  // With CMSPAR set, PARODD chooses mark or space instead of odd or even, so this test has to come
  // first.
  if ((cflag & CMSPAR) != 0) return (cflag & PARODD) != 0 ? 'M' : 'S';
  return (cflag & PARODD) != 0 ? 'O' : 'E';
}

}  // namespace

std::string describe(const LineSettings& s) {
  return "speed=" + std::to_string(s.speed) + " data=" + std::to_string(s.dataBits) +
         " parity=" + std::string(1, s.parity) + " stop=" + std::to_string(s.stopBits) +
         " crtscts=" + std::to_string(s.rtsCts) + " ixon=" + std::to_string(s.xonOut) +
         " ixoff=" + std::to_string(s.xonIn);
}

bool openLine(PseudoTerminal& line) {
  // openpty is not told the buffer's size, so it must have room for the longest path.
  char path[PATH_MAX];
  if (openpty(&line.master, &line.slave, path, nullptr, nullptr) != 0) return false;
  line.slavePath = path;
  termios t{};
  if (tcgetattr(line.slave, &t) != 0) return false;
  // Must come before the flags below: it selects 8 bits without parity and clears IXON, which
  // would undo them.
  cfmakeraw(&t);
  t.c_cflag &= ~CSIZE;
  t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  t.c_iflag |= IXON | IXOFF;
  cfsetispeed(&t, B300);
  cfsetospeed(&t, B300);
  return tcsetattr(line.slave, TCSANOW, &t) == 0;
}

void closeLine(PseudoTerminal& line) {
  if (line.slave >= 0) close(line.slave);
  if (line.master >= 0) close(line.master);
  // With both at -1, a second call closes nothing, not even a descriptor number that has since
  // been reused.
  line.slave = line.master = -1;
}

LineSettings readSettings(const PseudoTerminal& line) {
  termios t{};
  LineSettings s;
  // On failure the defaults go back, recognisable by speed 0.
  if (tcgetattr(line.slave, &t) != 0) return s;
  s.speed = baud(cfgetospeed(&t));
  s.dataBits = dataBits(t.c_cflag);
  s.parity = parity(t.c_cflag);
  s.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
  s.rtsCts = (t.c_cflag & CRTSCTS) != 0;
  s.xonOut = (t.c_iflag & IXON) != 0;
  s.xonIn = (t.c_iflag & IXOFF) != 0;
  return s;
}

}  // namespace vcard
