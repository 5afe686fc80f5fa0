// schaltixctl's help text, for --help.
#pragma once

namespace schaltix::ctl {

// Holds the whole --help text as one string, which runCtl writes to standard output unchanged, so
// the last line needs its own newline. Its facts are repeated by hand and must follow the code:
// the statuses match ExitStatus (130 is signalBase 128 plus signal 2), and option bits 0 and 1
// match the masks used for the options line. BYTE examples all mean 9, which is bits 0 and 3, so
// K1 and K4. Backslashes are doubled in the source: four before the dot print as two. Descriptions
// start after 23 characters, and continuation lines are indented by 23 spaces to stay aligned.
inline constexpr char kHelp[] =
    "Usage: schaltixctl [OPTIONS] PORT ACTION [ARG...]\n"
    "Switches, reads and checks the relays of a serial relay card and says what they are now.\n"
    "Every run sets up the ring of cards first, then sends the action's command; each answer\n"
    "is read and checked, and a missing or wrong answer is retried (twice more at most).\n"
    "\n"
    "PORT: COM2, \\\\.\\NAME on Windows; /dev/ttyUSB0, ttyUSB0, COM1 (/dev/ttyS0) on Linux.\n"
    "Relays K: 1 to 8, all, ranges such as 2-5, lists such as 1,4; one argument or several.\n"
    "\n"
    "Actions:\n"
    "  scan                 set up the ring and list every card with its firmware byte\n"
    "  status [K...]        the card's relays; with exactly one relay just \"on\" or \"off\"\n"
    "  on K...              switch those relays on, leave the others as they are\n"
    "  off K...             switch those relays off, leave the others as they are\n"
    "  toggle K...          change those relays, exactly once\n"
    "  set BYTE             relays = BYTE (9, 0x09, 0b00001001; bit 0 is K1)\n"
    "  pulse K... [--for SECONDS]\n"
    "                       on, wait (1 s unless told, decimals allowed), off; an interrupt\n"
    "                       during the wait switches them off first\n"
    "  options [BYTE]       print or set the card's option byte (bit 0: acts on broadcasts,\n"
    "                       bit 1: blocks broadcasts)\n"
    "\n"
    "Options:\n"
    "  -c, --card N         the card, 1 to 255 (default 1); 0 is every card at once\n"
    "      --json           one JSON object per line and card\n"
    "      --timeout MS     how long a silent line is waited for (default 250)\n"
    "      --for SECONDS    how long pulse keeps the relays on\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n"
    "\n"
    "Exit status:\n"
    "  0    the card confirmed (right reply code, address and check byte)\n"
    "  1    the port could not be opened, or the line failed\n"
    "  2    bad command line: nothing was sent\n"
    "  3    no card answered, or the answer stayed wrong after the retries\n"
    "  130  (128 + the signal) an interrupt ended a pulse, after its relays went off\n"
    "\n"
    "Examples:\n"
    "  schaltixctl /dev/ttyUSB0 on 1,4\n"
    "  schaltixctl COM2 status 3\n"
    "  schaltixctl -c 0 /dev/ttyUSB0 status --json\n"
    "  schaltixctl COM2 pulse 8 --for 0.5\n";

}  // namespace schaltix::ctl
