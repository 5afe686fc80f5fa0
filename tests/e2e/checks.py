"""What is expected of every run, on either build: the card's side of the line, and what the
program did at its boundary in the terms both builds share. Each runner adds the checks
that only its own trace can make."""

from dataclasses import dataclass, field

from cases import MB_ICONERROR

# What a machine that other builds keep busy may add to the upper bound of a wait measured
# on a clock. Lower bounds stay exact: load only ever makes a wait longer. How long each wait
# was asked to be is checked exactly, from the trace, wherever the trace shows it.
SLOW_SECONDS = 3.0


@dataclass
class Attempt:
    path: str | None
    ok: bool
    time: float  # seconds


@dataclass
class Program:
    """The program's own calls, as both builds make them."""
    opens: list[Attempt]
    line_sets: int = 0  # the line settings given to the port
    dtr_raises: int = 0
    port_closes: int = 0  # of the port that was opened
    writes: list = field(default_factory=list)  # (bytes asked, succeeded) per write to the port
    polls: int = 0  # of the waiting count
    sleeps: list = field(default_factory=list)  # milliseconds, in order
    sleeps_before_message: list | None = None  # None: no message
    sleeps_between_opens: list | None = None  # None: fewer than two open attempts
    sleeps_between_writes: list | None = None  # None: fewer than two writes to the port
    # The receive queue was emptied (PURGE_RXCLEAR, TCIFLUSH) just before the first write.
    input_dropped_first: bool = False


@dataclass
class Observed:
    status: int | None = None
    wall_seconds: float = 0.0
    program: Program | None = None
    trace: object = None  # the runner's own record, for its own checks
    frames: list = field(default_factory=list)  # (card clock, hex, line settings)
    partial: str = ""
    drawing: str = ""


def line_problems(frames, partial):
    """Every frame whole, each at 19200 baud 8N1 without handshake."""
    problems = [] if partial == "" else [f"bytes left over on the line: {partial}"]
    for _, hex_, settings in frames:
        line = {k: settings.get(k) for k in
                ("speed", "data", "parity", "stop", "crtscts", "ixon", "ixoff")}
        if line != {"speed": "19200", "data": "8", "parity": "N", "stop": "1", "crtscts": "0",
                    "ixon": "0", "ixoff": "0"}:
            problems.append(f"line settings at frame {hex_}: {line}")
    return problems


def check(case, seen):
    """Every difference between the case and what was seen, as readable lines."""
    problems = []

    def expect(condition, message):
        if not condition:
            problems.append(message)

    expect(seen.status == case.exit, f"exit status {seen.status}, expected {case.exit}")
    program = seen.program
    if program is None:
        return problems + ["no trace of the program (did it start?)"]

    # The line: exactly these frames, nothing cut short, 19200 baud 8N1, no handshake.
    got = tuple(hex_ for _, hex_, _ in seen.frames)
    if case.alongside:
        # Two runs: each one's pair of frames whole, in either order.
        pairs = sorted(got[i:i + 2] for i in range(0, len(got), 2))
        expect(pairs == sorted([case.line[:2], case.line[2:]]),
               f"frames on the line {got}, expected the pairs of {case.line} in either order")
    else:
        expect(got == case.line, f"frames on the line {got}, expected {case.line}")
    problems += line_problems(seen.frames, seen.partial)

    # The reply wait, between the setup frame and the command frame: a 50 ms sleep before
    # each look at the waiting count, ended by the answer after the first or else after 20.
    if case.reply_wait and len(seen.frames) == 2:
        polls = 20 if case.reply_wait == "full" else 1
        gap_ms = (seen.frames[1][0] - seen.frames[0][0]) * 1000
        if case.reply_wait == "early":
            # The sleeps and polls above say it ended at the answer; the card's clock says
            # nothing else held it up for long.
            expect(gap_ms < 20 * 50 + SLOW_SECONDS * 1000,
                   f"the reply wait took {gap_ms:.0f} ms; the answer should end it")
        else:
            # Twenty 50 ms sleeps; Wine's Sleep may come back a few milliseconds early.
            expect(gap_ms >= 900, f"the reply wait took {gap_ms:.0f} ms, not the full 20 polls")
        expect(program.polls == polls, f"{program.polls} waiting-count polls")
        expect(program.sleeps_between_writes == [50] * polls,
               f"sleeps in the reply wait: {program.sleeps_between_writes}")

    # Open attempts: the device paths asked for and what came back.
    got_opens = tuple((a.path, a.ok) for a in program.opens)
    expect(got_opens == case.opens, f"open attempts {got_opens}, expected {case.opens}")
    if len(program.opens) == 2:
        # 250 ms asked for, in five slices of 50, and no less on the clock (Wine's Sleep may
        # come back a few milliseconds early); more only as a busy machine makes it.
        expect(program.sleeps_between_opens == [50] * 5,
               f"sleeps between the open attempts: {program.sleeps_between_opens}")
        gap_ms = (program.opens[1].time - program.opens[0].time) * 1000
        expect(200 <= gap_ms <= 250 + 250 + SLOW_SECONDS * 1000,
               f"the two open attempts were {gap_ms:.0f} ms apart")
    if any(ok for _, ok in got_opens):
        expect(program.line_sets == 1, f"the line was set {program.line_sets} times, not once")
        expect(program.dtr_raises == 1, "DTR not raised once after the open")
        expect(program.port_closes == 1, f"the port was closed {program.port_closes} times")

    writes = program.writes
    expect(len(writes) == (2 if case.line else 0), f"{len(writes)} writes to the port")
    if writes:
        expect(program.input_dropped_first,
               "the receive queue was not emptied right before the setup frame")
    for size, _ in writes:
        expect(size == 4, f"a write of {size} bytes")
    if case.card.vanish_after_setup and len(writes) == 2:
        expect(not writes[1][1], "the write to the vanished card did not fail")

    if case.box and case.box.icon == MB_ICONERROR and program.sleeps_before_message is not None:
        # The retry waits 250 ms, in five slices of 50.
        expect(program.sleeps_before_message == [50] * 5,
               f"sleeps before the error message: {program.sleeps_before_message}")
    if case.exit == 2:
        expect(not program.sleeps, "the usage end waited")

    # What the card shows a person: its relays after the last frame.
    for number, relays in case.relays.items():
        bits = " ".join("#" if relays & (1 << (r - 1)) else "." for r in range(8, 0, -1))
        last = [l for l in seen.drawing.splitlines() if l.startswith(f"card {number}  ")]
        expect(last and last[-1].startswith(f"card {number}  K8 {bits} K1"),
               f"card {number} drawn as {last[-1] if last else None!r}")
    return problems
