"""The end-to-end cases: what is typed, how the card behaves, and what must be seen at the
program's boundary. Only data, so that the runners of both builds use the same table.

The cases speak of the Windows program: its device paths and its message boxes. What the
Linux program opens, and what it writes to stderr instead of a box, follows by the rules in
expected.py; a case says itself only what no rule gives (`per_build`)."""

from dataclasses import dataclass, field

MB_ICONERROR = 0x10
MB_ICONWARNING = 0x30

CAPTION_START = b" Schaltix    V20130818     "
CAPTION_END = b"     >>kvb'13<<"

USAGE = (b"Schaltix steuert EINE Conrad Relaiskarte\n"
         b"Best.-Nr. 197720 und 197730.\n"
         b"\n"
         b" Aufruf:\n"
         b" Schaltix <Kommando> <Kartenadresse> <Daten> <ComPort>\n"
         b"\n"
         b" Beispiel:\n"
         b" Schaltix 3 1 9 Com2\n"
         b" schaltet Relais 8,7,6,5,3,2 AUS und 4,1 EIN (9=00001001 binaer)\n"
         b" und benutzt die erste Karte an Com2\n"
         b"\n"
         b"<Kommando> und <Daten> entsprechen der Bedienungsanleitung der Relaiskarte.\n")

OPEN_FAILURE = b"       Fehler beim \xd6ffnen der seriellen Schnittstelle:   "

SETUP_FRAME = "01010101"

# Stands for the card's own pseudo-terminal, /dev/pts/N, which is known only once it runs.
CARD_DEVICE = "{card device}"


def frame(command, address, data):
    return bytes([command, address, data, command ^ address ^ data]).hex()


@dataclass(frozen=True)
class Card:
    # The Windows device name the card's line is reachable under, e.g. "COM2" or "Port6";
    # CARD_DEVICE when it is reached by its own path, through no link.
    link: str | None = None
    cards: int = 1
    silent: bool = False
    reply_bytes: int | None = None
    vanish_after_setup: bool = False
    # The line appears only after the program's first open attempt has failed.
    link_after_first_failed_open: bool = False
    held: bool = False  # another program holds the line, with flock(LOCK_EX) on it
    held_exclusive: bool = False  # another program holds the line with TIOCEXCL
    # Faults and timing of the virtual card (its --help); frames are counted from 1.
    wire: bool = False  # answers paced as at 19200 baud, after processing_ms per card
    processing_ms: int | None = None
    late_ms: int = 0
    drop_reply: tuple = ()  # frames whose answer is lost
    corrupt: tuple = ()  # frames that reach the ring with a wrong check byte
    spoil_answer: tuple = ()  # frames whose answer comes back with its first check byte wrong
    garbage: int = 0  # random bytes ahead of every answer
    seed: int | None = None
    state: int = 0  # every card's relays at start
    stale: int = 0  # bytes waiting toward the computer before the program opens the line


@dataclass(frozen=True)
class Box:
    text: bytes
    icon: int


@dataclass(frozen=True)
class Case:
    name: str
    args: tuple
    card: Card = Card()
    cwd_files: tuple = ()  # files in the directory the program starts in
    exit: int = 0
    line: tuple = ()  # the frames the card receives, in hex
    opens: tuple = ()  # (device path, opened?) for every open attempt, in order
    box: Box | None = None
    reply_wait: str | None = None  # "early": ends at the card's answer; "full": all 20 polls
    relays: dict = field(default_factory=dict)  # card number -> relay byte after the run
    builds: tuple = ("wine", "native")
    # build -> {field: value}: what that build does otherwise, in its own terms.
    per_build: dict = field(default_factory=dict)
    # Why the Linux program could not open the port, which it says under the error message:
    # a key of expected.REFUSALS.
    cause: str | None = None
    # Entries of the Linux program's /dev besides the card's line: (name, what), what being
    # "fifo" or "file" (made in the case's work directory), "host" (the machine's own device
    # of that name, bound in to be looked at; a program that opened it fails the case), or
    # else the target of a link, in /dev. Windows names none of them.
    dev: tuple = ()
    # The arguments of a second run of the program, started at the same time as the first on
    # the same line; `line` then holds the frames of both, those of `args` first.
    alongside: tuple | None = None


def _usage(name, args):
    return Case(name, args, exit=2, box=Box(USAGE, MB_ICONWARNING))


def _fails(name, port, paths, cause, **fields):
    """A port the program cannot open: tried twice, then the error box names it."""
    return Case(name, ("3", "1", "9", port), exit=1, opens=tuple((p, False) for p in paths),
                box=Box(OPEN_FAILURE + port.encode("cp1252"), MB_ICONERROR), cause=cause,
                **fields)


def _silent(name, port, **card):  # port: "COMn"
    """The card never answers the setup frame, as far as the program can tell: the command
    goes out all the same, after the full reply wait, and the status says no card answered."""
    path = port if int(port[3:]) <= 9 else "\\\\.\\" + port  # COM10 on in the device namespace
    return Case(name, ("3", "1", "9", port), card=Card(link=port, **card), exit=3,
                line=(SETUP_FRAME, frame(3, 1, 9)), opens=((path, True),), reply_wait="full",
                relays={1: 0x09})


def _sends(name, args, link, path, command_frame, relays=None, **card):
    return Case(name, args, card=Card(link=link, **card), line=(SETUP_FRAME, command_frame),
                opens=((path, True),), reply_wait="early", relays=relays or {})


CASES = [
    _sends("example", ("3", "1", "9", "Com2"), "COM2", "COM2", frame(3, 1, 9), {1: 0x09}),
    _silent("silent_card", "COM3", silent=True),
    _silent("seven_byte_answer", "COM4", reply_bytes=7),
    # Answers left on the line from before (a run that gave up) would pass for the card's: the
    # program empties the receive queue just before the setup frame.
    _silent("stale_input_does_not_count", "COM24", silent=True, stale=16),
    # The answer comes, but only after the reply wait: too late to confirm the card.
    _silent("answer_after_the_wait", "COM25", late_ms=1500),
    _usage("usage_no_arguments", ()),
    _usage("usage_three_arguments", ("3", "1", "9")),
    _usage("usage_empty_port", ("3", "1", "9", "")),
    _fails("port_missing", "Com7", ("COM7", "COM7"), "missing"),
    Case("second_open_succeeds", ("3", "1", "9", "COM5"),
         card=Card(link="COM5", link_after_first_failed_open=True),
         line=(SETUP_FRAME, frame(3, 1, 9)), opens=(("COM5", False), ("COM5", True)),
         reply_wait="early", relays={1: 0x09}),
    # 'Com6:' makes 'Com6::19200,...', whose first option field is malformed: no open at all,
    # though a card waits on COM6.
    Case("port_ending_in_colon", ("3", "1", "9", "Com6:"), card=Card(link="COM6"), exit=1,
         box=Box(OPEN_FAILURE + b"Com6:", MB_ICONERROR), cause="name"),
    _sends("com10", ("3", "1", "9", "COM10"), "COM10", "\\\\.\\COM10", frame(3, 1, 9)),
    _sends("com_leading_zero", ("3", "1", "9", "com013"), "COM13", "\\\\.\\COM13",
           frame(3, 1, 9)),
    _sends("com255", ("3", "1", "9", "COM255"), "COM255", "\\\\.\\COM255", frame(3, 1, 9)),
    _sends("ser_is_com1", ("3", "1", "9", "Ser"), "COM1", "COM1", frame(3, 1, 9)),
    # A name that is no COM port is opened as a device of that name.
    _sends("device_name", ("3", "1", "9", "Port6"), "Port6", "\\\\.\\Port6", frame(3, 1, 9)),
    _fails("device_name_missing", "Port5", ("\\\\.\\Port5", "\\\\.\\Port5"), "missing"),
    _fails("com_without_number", "COM", ("\\\\.\\COM", "\\\\.\\COM"), "missing"),
    _fails("com0", "Com0", ("\\\\.\\Com0", "\\\\.\\Com0"), "missing"),
    _fails("com_letters", "COMX", (), "name"),
    _fails("com_number_overflow", "COM4294967298", (), "name"),
    _fails("long_device_name", "x" * 4000, (), "name"),
    _sends("long_com_number", ("3", "1", "9", "COM" + "0" * 3000 + "19"), "COM19",
           "\\\\.\\COM19", frame(3, 1, 9)),
    _sends("radix_prefixes", ("&H03", "&b1", "&O11", "COM8"), "COM8", "COM8", frame(3, 1, 9),
           {1: 0x09}),
    _sends("numbers_wrap_to_a_byte", ("300", "-1", "4294967296", "COM9"), "COM9", "COM9",
           frame(44, 255, 255)),
    _sends("number_texts", ("\t12", "12abc", "&17", "COM11"), "COM11", "\\\\.\\COM11",
           frame(12, 12, 15)),
    _sends("no_digits", ("0x10", "&X1", "&", "COM12"), "COM12", "\\\\.\\COM12",
           frame(0, 0, 0)),
    _sends("zero_bytes", ("0", "0", "0", "COM14"), "COM14", "\\\\.\\COM14", frame(0, 0, 0)),
    _sends("empty_numbers", ("", "", "", "COM15"), "COM15", "\\\\.\\COM15", frame(0, 0, 0)),
    _sends("more_than_four_arguments", ("3", "1", "9", "COM16", "4", "COM2"), "COM16",
           "\\\\.\\COM16", frame(3, 1, 9), {1: 0x09}),
    # '*' becomes the two file names, which moves the port to position 4; either order gives
    # address 1 and data 1.
    Case("wildcard_argument", ("3", "*", "COM17"), card=Card(link="COM17"), cwd_files=("1", "1a"),
         line=(SETUP_FRAME, frame(3, 1, 1)), opens=(("\\\\.\\COM17", True),), reply_wait="early",
         relays={1: 0x01}),
    Case("card_vanishes_after_setup", ("3", "1", "9", "COM18"),
         card=Card(link="COM18", vanish_after_setup=True), exit=1, line=(SETUP_FRAME,),
         opens=(("\\\\.\\COM18", True),)),
    # Command 6 sets single relays; in a ring of three the second card switches K8 on.
    _sends("second_card_in_a_ring", ("6", "2", "&B10000000", "COM20"), "COM20", "\\\\.\\COM20",
           frame(6, 2, 0x80), {1: 0, 2: 0x80, 3: 0}, cards=3),
    # The card's own device path as the port. The Linux program opens it as it stands; for the
    # Windows program it is no plain device name, so nothing is opened.
    _fails("card_device_path", CARD_DEVICE, (), None, card=Card(link=CARD_DEVICE), per_build={
        "native": dict(exit=0, box=None, line=(SETUP_FRAME, frame(3, 1, 9)),
                       opens=((CARD_DEVICE, True),), reply_wait="early", relays={1: 0x09})}),
    # A name in the device namespace as typed is no plain device name either: nothing is
    # opened, though a card waits on that port (schaltixctl takes the form; COM26 is opened
    # as \\.\COM26 all the same).
    Case("port_in_device_namespace", ("3", "1", "9", "\\\\.\\COM26"), card=Card(link="COM26"),
         exit=1, box=Box(OPEN_FAILURE + b"\\\\.\\COM26", MB_ICONERROR), cause="name"),
    # A port that another program holds fails to open, twice. Natively only: Wine takes no
    # notice of a lock that a Linux process holds on the pseudo-terminal.
    _fails("port_held", "COM21", ("\\\\.\\COM21", "\\\\.\\COM21"), "held",
           card=Card(link="COM21", held=True), builds=("native",)),
    # Root gets past another program's TIOCEXCL at open; the program looks, and leaves the port
    # and its hold to that program.
    _fails("port_held_exclusively", "COM22", ("\\\\.\\COM22", "\\\\.\\COM22"), "held",
           card=Card(link="COM22", held_exclusive=True), builds=("native",)),
    # Two scripts call at once: the second waits for the first to let go of the port, and both
    # switch their relay. Natively only: Windows holds a COM port for one program, whose second
    # open fails.
    Case("two_runs_at_once", ("6", "1", "1", "COM23"), card=Card(link="COM23"),
         alongside=("6", "1", "2", "COM23"),
         line=(SETUP_FRAME, frame(6, 1, 1), SETUP_FRAME, frame(6, 1, 2)),
         opens=(("\\\\.\\COM23", True),), relays={1: 0x03}, builds=("native",)),
    # Nothing but a serial terminal is ever opened natively, however it is named. Windows knows
    # no such device, or no such name.
    _fails("dev_tty", "/dev/tty", (), "not_serial", dev=(("tty", "host"),),
           per_build={"native": dict(opens=(("/dev/tty", False),) * 2)}),
    _fails("tty", "tty", ("\\\\.\\tty",) * 2, "not_serial", dev=(("tty", "host"),)),
    _fails("ptmx", "ptmx", ("\\\\.\\ptmx",) * 2, "not_serial", dev=(("ptmx", "pts/ptmx"),)),
    _fails("fifo", "fifo", ("\\\\.\\fifo",) * 2, "not_serial", dev=(("fifo", "fifo"),)),
    _fails("regular_file", "file", ("\\\\.\\file",) * 2, "not_serial",
           dev=(("file", "file"),)),
    # The message shows the port as the user typed it: UTF-8 as it is, control characters
    # escaped. (A Windows box shows the name in the ANSI code page; Wine, run in the C locale
    # here, hands a UTF-8 name over mangled, so that case is the Linux program's alone.)
    _fails("utf_8_port_name", "/dev/usb-M\u00fcller", (), "missing",
           per_build={"native": dict(opens=(("/dev/usb-M\u00fcller", False),) * 2)},
           builds=("native",)),
    _fails("escape_sequence_port_name", "/dev/x\x1b[2Jy", (), "missing",
           per_build={"native": dict(opens=(("/dev/x\x1b[2Jy", False),) * 2)}),
]

BY_NAME = {case.name: case for case in CASES}
assert len(BY_NAME) == len(CASES), "case names must be unique"
