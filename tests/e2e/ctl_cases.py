"""schaltixctl's end-to-end cases: what is typed, how the virtual card behaves, and what must
come of it: the exit status, stdout, stderr, the frames the card received and its relays at
the end. Only data, so that the runners of both builds use the same table.

`PORT` in the arguments stands for the card's line, named as the case's port form says (see
PORT_FORMS). What schaltixctl prints and how it words its messages is its own developer's:
every text a case expects is made by the functions and the MESSAGES below, and nowhere else."""

import os
import re
import signal as signals
from dataclasses import dataclass, field

from cases import SETUP_FRAME, Card, frame


def project_version():
    """The release the build carries, as the top CMakeLists.txt's project() names it."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        return re.search(r"^project\(schaltix VERSION (\S+)", f.read(), re.M).group(1)


PORT = "{port}"
PROGRAM = "schaltixctl"
VERSION = project_version()
FIRMWARE = 11  # what the virtual card answers the setup frame with

# How a case names the card's line, on each build:
# - "device": Wine COMn (a dosdevices link), Linux the card's own /dev/pts/N;
# - "com":    Wine COMn, Linux COM2, that is /dev/ttyS1 of a mount namespace whose /dev holds
#             only that link (the machine's own ports are never touched);
# - "name":   Wine NAME, opened as \\.\NAME (a dosdevices link of that name), Linux ttyUSB0,
#             that is /dev/ttyUSB0, in such a namespace;
# - "path":   Wine \\.\NAME typed as such (Windows only);
# - "com_path": Wine \\.\COMn typed as such, the form Windows gives for COM10 and up (Windows
#             only);
# - "absent": a COM port that nothing is linked to (Wine COMn; Linux COM9 in a namespace).
# - "by_id":  Linux BY_ID, a link in /dev/serial/by-id/ to ../../ttyUSB0, the card's line, in
#             such a namespace (Linux only).
PORT_FORMS = ("device", "com", "name", "path", "com_path", "absent", "by_id")
BY_ID = "/dev/serial/by-id/usb-Schaltix_Virtual_Card_0001-if00-port0"

# The phrases each kind of failure is told by; the runner checks the one stderr line holds one
# of them after "schaltixctl: PORT: ".
MESSAGES = {
    "open": ("cannot open the port",),
    "no_setup_answer": ("no card answered the setup frame",),
    # Which of an answer's fields is wrong depends on where the bytes ahead of it, and what
    # is left of the last try when the next one empties the line, fall in the reads.
    "garbled": ("an answer with a wrong check byte", "with the wrong address",
                "from the wrong address", "with the wrong reply code"),
    "not_on_ring": ("is not on the ring",),
    # The write or the read, whichever meets the line's failure first: both say this.
    "line_failed": ("the line to the card failed",),
    "held_by_pulse": ("a pulse until",),
    # Windows names no holder but a run of ours.
    "held_by_run": ("cannot open the port: held by another run of schaltixctl, ahead in the "
                    "queue; --wait SECONDS waits for it",),
}

# How long the setup frame's first answer is waited for, whatever the timeout: as long as a ring
# of 255 cards takes to answer it, with room to spare.
SETUP_WAIT = 1.0

# What the card relays look like, as schaltixctl draws them.
GLYPHS = {"ascii": ("#", "."), "utf8": ("\u25cf", "\u25cb")}


def relay_line(card, relays, glyphs="ascii"):
    on, off = GLYPHS[glyphs]
    bits = " ".join(on if relays & (1 << (k - 1)) else off for k in range(8, 0, -1))
    names = " ".join(f"K{k}" for k in range(8, 0, -1) if relays & (1 << (k - 1))) or "none"
    return f"card {card}  K8 {bits} K1  on: {names}"


def relay_json(card, relays):
    on = [k for k in range(1, 9) if relays & (1 << (k - 1))]
    return {"card": card, "relays": relays, "on": on}


def one_relay(state, card=None):
    """status with one relay: just on/off; for a broadcast each card's answer says whose."""
    return state if card is None else f"card {card}  {state}"


def scan_line(card):
    return f"card {card}  firmware {FIRMWARE}"


def options_line(card, options):
    return (f"card {card}  options 0x{options:02x}"
            + ("  bit 0 on: acts on broadcasts" if options & 1
               else "  bit 0 off: ignores broadcasts")
            + ("  bit 1 on: broadcasts blocked" if options & 2
               else "  bit 1 off: broadcasts not blocked"))


# A bad command line's second line on stderr, after the one saying what is wrong.
USAGE_HINT = f"Try '{PROGRAM} --help'."


GET = frame(2, 1, 0)


def on_frame(relays, card=1):
    return frame(6, card, relays)


def off_frame(relays, card=1):
    return frame(7, card, relays)


def toggle_frame(relays, card=1):
    return frame(8, card, relays)


@dataclass(frozen=True)
class Signal:
    name: str  # "TERM", "INT", "HUP"
    after: str  # the frame whose answer the card has sent before the signal is given


@dataclass(frozen=True)
class Holder:
    args: tuple  # another run's arguments, PORT as in the case's
    after: str  # the frame whose answer the card has sent before the case's runs start


@dataclass(frozen=True)
class CtlCase:
    name: str
    args: tuple
    card: Card = Card(wire=True)
    port: str = "device"  # one of PORT_FORMS
    exit: int = 0
    stdout: tuple | None = ()  # the lines, exactly; None: not looked at
    stdout_starts: bool = False  # stdout only begins with those lines
    json: tuple | None = None  # each stdout line parsed: at least these keys and values
    error: str | None = None  # a MESSAGES key: one line on stderr; None: stderr empty
    usage: str | None = None  # exit 2: the phrase of the bad command line
    line: tuple | None = None  # the frames the card receives, exactly; None: not looked at
    # card -> relays at the end, from the card's log; a tuple: any of those
    relays: dict = field(default_factory=dict)
    most_toggles: int | None = None  # toggle frames the card may receive at most
    within: float | None = None  # seconds the run may take at most (Wine start-up added)
    held: float | None = None  # seconds between the last two frames at the card, at least
    runs: int = 1  # started at the same moment
    signal: Signal | None = None
    ignore: tuple = ()  # signals ignored when the program starts, as nohup or trap '' INT leave them
    stdout_full: bool = False  # stdout is /dev/full, where nothing can be written
    stderr_line: str | None = None  # the one line on stderr, exactly (in place of `error`)
    holder: Holder | None = None  # another run that holds the port when the case's runs start
    locale: str = "C"
    root_folder: str | None = None  # Wine: a folder of that name at the root of C:, run from there
    builds: tuple = ("wine", "native")


def _bad(name, args, phrase, **fields):
    """A bad command line: exit 2, the usage error, and nothing on the line."""
    return CtlCase(name, args, exit=2, stdout=(), usage=phrase, line=(), **fields)


THREE = Card(wire=True, cards=3)

CTL_CASES = [
    # Each action and what it prints.
    CtlCase("scan", (PORT, "scan"), stdout=(scan_line(1),), line=(SETUP_FRAME,), relays={1: 0}),
    CtlCase("scan_three", (PORT, "scan"), card=THREE, stdout=tuple(map(scan_line, (1, 2, 3))),
            line=(SETUP_FRAME,)),
    CtlCase("scan_json", (PORT, "--json", "scan"), card=THREE, stdout=None,
            json=({"cards": 3, "firmware": [FIRMWARE] * 3},), line=(SETUP_FRAME,)),
    CtlCase("status", (PORT, "status"), card=Card(wire=True, state=0x09),
            stdout=(relay_line(1, 0x09),), line=(SETUP_FRAME, GET), relays={1: 0x09}),
    CtlCase("status_one_on", (PORT, "status", "4"), card=Card(wire=True, state=0x09),
            stdout=(one_relay("on"),), line=(SETUP_FRAME, GET)),
    CtlCase("status_one_off", (PORT, "status", "2"), card=Card(wire=True, state=0x09),
            stdout=(one_relay("off"),), line=(SETUP_FRAME, GET)),
    CtlCase("status_two_relays", (PORT, "status", "1,8"), card=Card(wire=True, state=0x81),
            stdout=(relay_line(1, 0x81),), line=(SETUP_FRAME, GET)),
    CtlCase("status_json", (PORT, "--json", "status"), card=Card(wire=True, state=0x09),
            stdout=None, json=(relay_json(1, 0x09),), line=(SETUP_FRAME, GET)),
    CtlCase("status_utf8", (PORT, "status"), card=Card(wire=True, state=0x09),
            stdout=(relay_line(1, 0x09, "utf8"),), locale="C.UTF-8", builds=("native",)),
    CtlCase("on", (PORT, "on", "1,4"), stdout=(relay_line(1, 0x09),),
            line=(SETUP_FRAME, on_frame(0x09)), relays={1: 0x09}),
    CtlCase("on_keeps_others", (PORT, "on", "2-3", "8"), card=Card(wire=True, state=0x10),
            stdout=(relay_line(1, 0x96),), line=(SETUP_FRAME, on_frame(0x86)), relays={1: 0x96}),
    CtlCase("off", (PORT, "off", "all"), card=Card(wire=True, state=0xA5),
            stdout=(relay_line(1, 0),), line=(SETUP_FRAME, off_frame(0xFF)), relays={1: 0}),
    CtlCase("toggle", (PORT, "toggle", "1", "8"), card=Card(wire=True, state=0x80),
            stdout=(relay_line(1, 0x01),),
            line=(SETUP_FRAME, GET, toggle_frame(0x81)), relays={1: 0x01}),
    CtlCase("set_decimal", (PORT, "set", "9"), card=Card(wire=True, state=0xF0),
            stdout=(relay_line(1, 9),), line=(SETUP_FRAME, frame(3, 1, 9)), relays={1: 9}),
    CtlCase("set_hex", (PORT, "set", "0x81"), stdout=(relay_line(1, 0x81),),
            line=(SETUP_FRAME, frame(3, 1, 0x81)), relays={1: 0x81}),
    CtlCase("set_binary", (PORT, "--json", "set", "0b00001001"), stdout=None,
            json=(relay_json(1, 9),), line=(SETUP_FRAME, frame(3, 1, 9)), relays={1: 9}),
    CtlCase("pulse", (PORT, "pulse", "3", "--for", "0.2"), card=Card(wire=True, state=0x01),
            stdout=(relay_line(1, 0x01),),
            line=(SETUP_FRAME, on_frame(0x04), off_frame(0x04)), relays={1: 0x01}, held=0.2,
            within=0.2 + 3 * 0.25 + 0.5),
    CtlCase("options", (PORT, "options"), stdout=(options_line(1, 1),),
            line=(SETUP_FRAME, frame(4, 1, 0))),
    CtlCase("options_json", (PORT, "--json", "options"), stdout=None,
            json=({"card": 1, "options": 1, "broadcasts": True, "broadcasts_blocked": False},),
            line=(SETUP_FRAME, frame(4, 1, 0))),
    CtlCase("options_set", (PORT, "options", "3"), stdout=(options_line(1, 3),),
            line=(SETUP_FRAME, frame(5, 1, 3))),
    CtlCase("help", ("-h",), stdout=("Usage: schaltixctl [OPTIONS] PORT ACTION [ARG...]",),
            stdout_starts=True, line=()),
    CtlCase("version", ("--version",), stdout=(f"{PROGRAM} {VERSION}",), line=()),
    # Naming the port.
    CtlCase("com_port", (PORT, "on", "5"), port="com", stdout=(relay_line(1, 0x10),),
            line=(SETUP_FRAME, on_frame(0x10)), relays={1: 0x10}),
    CtlCase("device_name", (PORT, "on", "6"), port="name", stdout=(relay_line(1, 0x20),),
            line=(SETUP_FRAME, on_frame(0x20)), relays={1: 0x20}),
    # The name is what is typed, as for schaltix; the \\.\ in front is the program's to add.
    _bad("device_path", (PORT, "on", "7"), "not the name of a serial port", port="path",
         builds=("wine",)),
    # But for a COM port, as Windows' own documentation writes COM10 and up.
    CtlCase("com_port_in_device_namespace", (PORT, "on", "7"), port="com_path",
            stdout=(relay_line(1, 0x40),), line=(SETUP_FRAME, on_frame(0x40)), relays={1: 0x40},
            builds=("wine",)),
    CtlCase("port_absent", (PORT, "on", "1"), port="absent", exit=1, stdout=(), error="open",
            line=(), within=0.5),
    CtlCase("by_id_name", (PORT, "on", "2"), port="by_id", stdout=(relay_line(1, 0x02),),
            line=(SETUP_FRAME, on_frame(0x02)), relays={1: 0x02}, builds=("native",)),
    # The ports there are, the card's among them, with nothing sent to any.
    CtlCase("ports_by_id", ("ports",), port="by_id", stdout=(f"{BY_ID} -> /dev/ttyUSB0",),
            line=(), builds=("native",)),
    CtlCase("ports_by_name", ("ports",), port="name", stdout=("/dev/ttyUSB0",), line=(),
            builds=("native",)),
    # Wine lists no COM port of its own while its device manager is off, as in the prefix of
    # these tests; the ports it does list are in the Wine test wine.ctl_com_ports.
    CtlCase("ports_none", ("ports",), exit=1, stdout=(), line=(),
            stderr_line=f"{PROGRAM}: no COM port found: the system lists none (a USB adapter "
                        "gets one once its driver is installed)", builds=("wine",)),
    # Rings of three: one card of them, and every card at once.
    CtlCase("second_card", ("-c", "2", PORT, "on", "8"), card=THREE,
            stdout=(relay_line(2, 0x80),), line=(SETUP_FRAME, on_frame(0x80, card=2)),
            relays={1: 0, 2: 0x80, 3: 0}),
    CtlCase("second_card_toggle", ("--card=2", PORT, "toggle", "2-5"), card=THREE,
            stdout=(relay_line(2, 0x1E),),
            line=(SETUP_FRAME, frame(2, 2, 0), toggle_frame(0x1E, card=2)),
            relays={1: 0, 2: 0x1E, 3: 0}),
    CtlCase("third_card_json", ("-c", "3", "--json", PORT, "off", "all"),
            card=Card(wire=True, cards=3, state=0xFF), stdout=None, json=(relay_json(3, 0),),
            line=(SETUP_FRAME, off_frame(0xFF, card=3)), relays={1: 0xFF, 2: 0xFF, 3: 0}),
    CtlCase("broadcast_status", ("-c", "0", PORT, "status"), card=Card(wire=True, cards=3,
                                                                       state=0x09),
            stdout=tuple(relay_line(n, 0x09) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(2, 0, 0))),
    CtlCase("broadcast_status_one", ("-c", "0", PORT, "status", "4"),
            card=Card(wire=True, cards=3, state=0x09),
            stdout=tuple(one_relay("on", n) for n in (1, 2, 3))),
    CtlCase("broadcast_status_one_json", ("-c", "0", "--json", PORT, "status", "1"),
            card=Card(wire=True, cards=3, state=0x01), stdout=None,
            json=tuple(dict(relay_json(n, 0x01), relay=1, state="on") for n in (1, 2, 3))),
    CtlCase("broadcast_on_json", ("-c", "0", "--json", PORT, "on", "1"), card=THREE,
            stdout=None, json=tuple(relay_json(n, 0x01) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(6, 0, 1)), relays={1: 1, 2: 1, 3: 1}),
    CtlCase("broadcast_toggle", ("-c", "0", PORT, "toggle", "8"), card=THREE,
            stdout=tuple(relay_line(n, 0x80) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(2, 0, 0), frame(8, 0, 0x80)),
            relays={1: 0x80, 2: 0x80, 3: 0x80}),
    CtlCase("card_not_on_ring", ("-c", "4", PORT, "on", "1"), card=THREE, exit=3, stdout=(),
            error="not_on_ring", line=(SETUP_FRAME,), relays={1: 0, 2: 0, 3: 0}),
    # A silent line ends after the setup's wait, the frame sent once.
    CtlCase("silent_card", (PORT, "on", "1"), card=Card(wire=True, silent=True), exit=3,
            stdout=(), error="no_setup_answer", line=(SETUP_FRAME,), relays={1: 0},
            within=SETUP_WAIT + 0.5),
    CtlCase("silent_card_short_timeout", ("--timeout", "100", PORT, "status"),
            card=Card(wire=True, silent=True), exit=3, stdout=(), error="no_setup_answer",
            within=SETUP_WAIT + 0.5),
    # Lost, spoilt, late and garbled answers: the card ends as asked, a toggle taken once.
    CtlCase("on_reply_lost", (PORT, "on", "2"), card=Card(wire=True, drop_reply=(2,)),
            stdout=(relay_line(1, 0x02),), line=(SETUP_FRAME, on_frame(0x02), on_frame(0x02)),
            relays={1: 0x02}),
    # A lost answer to the setup frame is a silent line: the run ends, having switched nothing.
    CtlCase("setup_reply_lost", (PORT, "on", "2"), card=Card(wire=True, drop_reply=(1,)), exit=3,
            stdout=(), error="no_setup_answer", relays={1: 0}, within=SETUP_WAIT + 0.5),
    CtlCase("set_rejected", (PORT, "set", "9"), card=Card(wire=True, corrupt=(2,)),
            stdout=(relay_line(1, 9),), line=(SETUP_FRAME, frame(3, 1, 9), frame(3, 1, 9)),
            relays={1: 9}),
    CtlCase("toggle_reply_lost", (PORT, "toggle", "1"), card=Card(wire=True, drop_reply=(3,)),
            stdout=(relay_line(1, 0x01),), line=(SETUP_FRAME, GET, toggle_frame(1), GET),
            relays={1: 0x01}),
    CtlCase("toggle_and_read_back_lost", (PORT, "toggle", "1"),
            card=Card(wire=True, state=0x01, drop_reply=(3, 4)), stdout=(relay_line(1, 0),),
            line=(SETUP_FRAME, GET, toggle_frame(1), GET, GET), relays={1: 0}),
    CtlCase("toggle_rejected", (PORT, "toggle", "1"), card=Card(wire=True, corrupt=(3,)),
            stdout=(relay_line(1, 0x01),),
            line=(SETUP_FRAME, GET, toggle_frame(1), GET, toggle_frame(1)), relays={1: 0x01}),
    CtlCase("toggle_state_reply_lost", (PORT, "toggle", "1"), card=Card(wire=True, drop_reply=(2,)),
            stdout=(relay_line(1, 0x01),), line=(SETUP_FRAME, GET, GET, toggle_frame(1)),
            relays={1: 0x01}),
    CtlCase("broadcast_toggle_reply_lost", ("-c", "0", PORT, "toggle", "1"),
            card=Card(wire=True, cards=3, drop_reply=(3,)),
            stdout=tuple(relay_line(n, 0x01) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(2, 0, 0), frame(8, 0, 1), frame(2, 0, 0)),
            relays={1: 1, 2: 1, 3: 1}),
    CtlCase("toggle_late_within_timeout", (PORT, "toggle", "1"), card=Card(wire=True, late_ms=100),
            stdout=(relay_line(1, 0x01),), line=(SETUP_FRAME, GET, toggle_frame(1)),
            relays={1: 0x01}),
    # Every answer later than the timeout, but within what a long ring takes: the ring is found
    # by its setup, and every later answer is waited for as long as the setup's took.
    CtlCase("toggle_late_beyond_timeout", (PORT, "toggle", "1"), card=Card(wire=True, late_ms=300),
            stdout=(relay_line(1, 0x01),), line=(SETUP_FRAME, GET, toggle_frame(1)),
            relays={1: 0x01}),
    # Later than any ring: nothing is confirmed, so nothing may be switched and no success
    # claimed.
    CtlCase("toggle_later_than_any_ring", (PORT, "toggle", "1"),
            card=Card(wire=True, late_ms=1300), exit=3, stdout=(), error="no_setup_answer",
            line=(SETUP_FRAME,), relays={1: 0}, within=SETUP_WAIT + 0.5),
    CtlCase("stale_bytes_dropped", (PORT, "toggle", "1"), card=Card(wire=True, stale=16),
            stdout=(relay_line(1, 0x01),), line=(SETUP_FRAME, GET, toggle_frame(1)),
            relays={1: 0x01}),
    # A dead card's last answer still waiting on the line is no answer.
    CtlCase("stale_bytes_silent_card", (PORT, "on", "1"),
            card=Card(wire=True, silent=True, stale=16), exit=3, stdout=(),
            error="no_setup_answer", relays={1: 0}, within=SETUP_WAIT + 0.5),
    # Bytes ahead of every answer: no answer can be trusted, so no success is claimed. Mostly
    # nothing is switched; but when a try's emptying of the line happens to take the noise and
    # leave the answers, as a busy machine may have it, the run goes on to toggle, and then
    # says it could not confirm it. Toggled once at most, either way. Each try waits for the
    # line to fall silent before the next, so that it reads no rest of the last one.
    CtlCase("garbled_answers", (PORT, "toggle", "1"), card=Card(wire=True, garbage=3, seed=7),
            exit=3, stdout=(), error="garbled", relays={1: (0, 0x01)}, most_toggles=1,
            within=6 * 0.25 + 0.5),
    # Linux only: Wine reads the hung-up line as silence or fails the next write, by turns.
    CtlCase("card_leaves_line", (PORT, "status"), card=Card(wire=True, vanish_after_setup=True),
            exit=1, stdout=(), error="line_failed", within=3 * 0.25 + 0.5, builds=("native",)),
    # Runs at once queue on the port: each toggles once, so an even number leaves it as it was.
    CtlCase("concurrent_toggles", (PORT, "toggle", "1"), card=Card(wire=True, state=0x08),
            stdout=None, runs=20, relays={1: 0x08}),
    # A stop during a pulse's wait switches the relays off first.
    CtlCase("pulse_sigterm", (PORT, "pulse", "1", "--for", "20"), card=Card(wire=True, state=0x08),
            exit=143, stdout=None, signal=Signal("TERM", on_frame(1)),
            line=(SETUP_FRAME, on_frame(1), off_frame(1)), relays={1: 0x08}, within=5,
            builds=("native",)),
    CtlCase("pulse_sighup", (PORT, "pulse", "1", "--for", "20"), exit=129, stdout=None,
            signal=Signal("HUP", on_frame(1)), line=(SETUP_FRAME, on_frame(1), off_frame(1)),
            relays={1: 0}, within=5, builds=("native",)),
    # Under Wine a SIGINT is the console's Ctrl+C; Wine ends a process on SIGTERM itself,
    # without telling it, so no Windows program can switch anything off then.
    CtlCase("pulse_sigint", (PORT, "pulse", "1", "--for", "20"), exit=130, stdout=None,
            signal=Signal("INT", on_frame(1)), line=(SETUP_FRAME, on_frame(1), off_frame(1)),
            relays={1: 0}, within=5),
    
    # Bad command lines: exit 2, and nothing reaches the card waiting on the port.
    _bad("no_arguments", (), "no port given"),
    _bad("no_action", (PORT,), "no action given"),
    _bad("unknown_action", (PORT, "flip", "1"), '"flip"'),
    _bad("on_without_relays", (PORT, "on"), '"on"'),
    _bad("relay_nine", (PORT, "on", "9"), '"9"'),
    _bad("relay_range_backwards", (PORT, "off", "5-2"), '"5-2"'),
    _bad("set_too_big", (PORT, "set", "256"), '"256"'),
    _bad("set_two_bytes", (PORT, "set", "1", "2"), '"2"'),
    _bad("card_256", ("-c", "256", PORT, "status"), '"256"'),
    _bad("timeout_zero", ("--timeout", "0", PORT, "status"), '"0"'),
    _bad("for_without_pulse", (PORT, "on", "1", "--for", "2"), '"--for"'),
    _bad("unknown_option", ("--fast", PORT, "status"), '"--fast"'),
    _bad("scan_with_argument", (PORT, "scan", "1"), '"1"'),
]

# Every signal whose default would end the run ends a pulse with its relays off first, and the
# run with 128 + the signal; none of them is left to kill it with a relay on.
ENDING_SIGNALS = ("HUP", "INT", "QUIT", "TERM", "USR1", "USR2", "ALRM", "PIPE", "XCPU", "XFSZ",
                  "VTALRM", "PROF", "IO", "PWR", "STKFLT", "RTMIN", "RTMAX")
CTL_CASES += [
    CtlCase(f"pulse_sig{name.lower()}_ends_it", (PORT, "pulse", "1", "--for", "20"),
            card=Card(wire=True, state=0x08), exit=128 + getattr(signals, "SIG" + name),
            stdout=(relay_line(1, 0x08),), signal=Signal(name, on_frame(1)),
            line=(SETUP_FRAME, on_frame(1), off_frame(1)), relays={1: 0x08}, within=5,
            builds=("native",))
    for name in ENDING_SIGNALS
]
# A signal the caller ignores stays ignored: the pulse runs its time.
CTL_CASES += [
    CtlCase(f"pulse_ignored_sig{name.lower()}", (PORT, "pulse", "1", "--for", "1"),
            card=Card(wire=True), stdout=(relay_line(1, 0),), signal=Signal(name, on_frame(1)),
            ignore=(name,), line=(SETUP_FRAME, on_frame(1), off_frame(1)), relays={1: 0},
            held=1.0, within=3, builds=("native",))
    for name in ("HUP", "INT", "TERM")
]
# A broadcast that the first card of the ring got damaged went no further, so nothing switched:
# its retry is answered, and the run is a success; a toggle is still made once.
CTL_CASES += [
    CtlCase("broadcast_on_rejected", ("-c", "0", PORT, "on", "5"),
            card=Card(wire=True, cards=3, corrupt=(2,)),
            stdout=tuple(relay_line(n, 0x10) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(6, 0, 0x10), frame(6, 0, 0x10)),
            relays={1: 0x10, 2: 0x10, 3: 0x10}),
    CtlCase("broadcast_set_rejected", ("-c", "0", PORT, "set", "3"),
            card=Card(wire=True, cards=3, corrupt=(2,)),
            stdout=tuple(relay_line(n, 3) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(3, 0, 3), frame(3, 0, 3)), relays={1: 3, 2: 3, 3: 3}),
    CtlCase("broadcast_toggle_rejected", ("-c", "0", PORT, "toggle", "1"),
            card=Card(wire=True, cards=3, corrupt=(3,)),
            stdout=tuple(relay_line(n, 1) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(2, 0, 0), frame(8, 0, 1), frame(2, 0, 0), frame(8, 0, 1)),
            relays={1: 1, 2: 1, 3: 1}),
]

# A broadcast whose first reply noise spoiled on the way back was taken by every card, and the
# other replies are still coming when the run sees the spoiled one: the retry must be confirmed
# by its own answers, every card's, not by what is left of the first try's.
CTL_CASES += [
    CtlCase("broadcast_on_answer_spoiled", ("-c", "0", PORT, "on", "5"),
            card=Card(wire=True, cards=3, spoil_answer=(2,)),
            stdout=tuple(relay_line(n, 0x10) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(6, 0, 0x10), frame(6, 0, 0x10)),
            relays={1: 0x10, 2: 0x10, 3: 0x10}),
    CtlCase("broadcast_toggle_answer_spoiled", ("-c", "0", PORT, "toggle", "1"),
            card=Card(wire=True, cards=3, spoil_answer=(3,)),
            stdout=tuple(relay_line(n, 1) for n in (1, 2, 3)),
            line=(SETUP_FRAME, frame(2, 0, 0), frame(8, 0, 1), frame(2, 0, 0)),
            relays={1: 1, 2: 1, 3: 1}),
]

# A long ring: 255 cards at a millisecond each answer every frame some 790 ms after it, more
# than three times the timeout. The setup finds them all, and a command to the last card is
# waited for as long as the setup's answer took.
LONG_RING = Card(wire=True, cards=255, processing_ms=1, state=0x09)
CTL_CASES += [
    CtlCase("scan_long_ring", (PORT, "scan"), card=LONG_RING,
            stdout=tuple(scan_line(n) for n in range(1, 256)), line=(SETUP_FRAME,),
            within=2 * SETUP_WAIT + 0.5),
    CtlCase("status_long_ring", ("-c", "255", PORT, "status"), card=LONG_RING,
            stdout=(relay_line(255, 0x09),), line=(SETUP_FRAME, frame(2, 255, 0)),
            relays={1: 0x09, 255: 0x09}, within=2 * SETUP_WAIT + 0.5),
    CtlCase("broadcast_on_long_ring", ("-c", "0", "--json", PORT, "on", "2"), card=LONG_RING,
            stdout=None, json=tuple(relay_json(n, 0x0B) for n in range(1, 256)),
            line=(SETUP_FRAME, frame(6, 0, 2)), relays={1: 0x0B, 128: 0x0B, 255: 0x0B},
            within=2 * SETUP_WAIT + 0.5),
]

# A run that finds the port held by another run's pulse learns at once why, with --wait 0; with a
# wait long enough, it runs once the pulse is over.
PULSING = Holder((PORT, "pulse", "1", "--for", "1.5"), on_frame(1))
CTL_CASES += [
    CtlCase("wait_zero_while_a_pulse_holds", (PORT, "status", "--wait", "0"), holder=PULSING,
            exit=1, stdout=(), error="held_by_pulse", within=0.5, relays={1: 0},
            builds=("native",)),
    CtlCase("wait_for_a_pulse", (PORT, "status", "--wait", "10"), holder=PULSING,
            stdout=(relay_line(1, 0),), relays={1: 0}, within=1.5 + 1.0),
    CtlCase("wait_zero_while_a_run_holds", (PORT, "status", "--wait", "0"), holder=PULSING,
            exit=1, stdout=(), error="held_by_run", within=0.5, relays={1: 0},
            builds=("wine",)),
    # A device that is no serial port is said to be one once.
    CtlCase("not_a_serial_port", ("NUL", "status"), exit=1, stdout=(), line=(),
            stderr_line=f"{PROGRAM}: NUL: cannot open the port: not a serial port",
            builds=("wine",)),
]

# Output that cannot be written is a failure, told on stderr; on Windows /? asks for the help.
CTL_CASES += [
    CtlCase("output_not_written", (PORT, "status"), stdout_full=True, exit=1, stdout=(),
            stderr_line=f"{PROGRAM}: the output could not be written", line=(SETUP_FRAME, GET),
            builds=("native",)),
    CtlCase("help_slash_question_mark", ("/?",),
            stdout=("Usage: schaltixctl [OPTIONS] PORT ACTION [ARG...]",), stdout_starts=True,
            line=(), builds=("wine",)),
    # The arguments are taken as typed: "/?" is no pattern for the one-letter folder C:\t.
    CtlCase("help_beside_a_one_letter_folder", ("/?",),
            stdout=("Usage: schaltixctl [OPTIONS] PORT ACTION [ARG...]",), stdout_starts=True,
            line=(), root_folder="t", builds=("wine",)),
    CtlCase("relays_not_expanded", (PORT, "on", "?"), root_folder="t", line=(),
            exit=2, stdout=(), usage='"?"', builds=("wine",)),
]

BY_NAME = {case.name: case for case in CTL_CASES}
assert len(BY_NAME) == len(CTL_CASES), "two cases of the same name"
