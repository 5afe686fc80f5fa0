"""Runs one case: the virtual card on a pseudo-terminal, schaltix.exe under Wine against
it, and then a look at everything that crossed the boundary."""

import os
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

import relay_trace
import wine_env
from cases import CAPTION_END, CAPTION_START

INVALID_HANDLE = 0xFFFFFFFFFFFFFFFF
GENERIC_READ_WRITE = 0xC0000000
FILE_SHARE_READ_WRITE = 3
OPEN_EXISTING = 3
SETDTR = 5


@dataclass
class Config:
    prefix: str
    exe: str
    card: str
    work: str  # a directory of the case's own, for its files and logs


@dataclass
class Observed:
    status: int | None = None
    frames: list = field(default_factory=list)  # (card clock, hex, line settings)
    partial: str = ""
    calls: list | None = None
    drawing: str = ""
    wall_seconds: float = 0.0


def _card_command(config, case, log_path):
    command = [config.card, "--ascii", "--log", log_path, "--cards", str(case.card.cards)]
    if case.card.silent:
        command.append("--silent")
    if case.card.reply_bytes is not None:
        command += ["--reply-bytes", str(case.card.reply_bytes)]
    if case.card.vanish_after_setup:
        command.append("--vanish-after-setup")
    return command


def _start_card(config, case, log_path):
    card = subprocess.Popen(_card_command(config, case, log_path), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = card.stdout.readline()
    if not first.startswith("virtual card on "):
        card.kill()
        raise RuntimeError("virtual card did not start: " + first + card.stdout.read())
    device = first.split()[3].rstrip(",")
    return card, device


def _link(config, name, device):
    path = os.path.join(wine_env.dosdevices(config.prefix), name)
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(device, path)
    return path


def _link_after_first_failed_open(trace_path, path, link, stop):
    """Watches the trace as it is written and links the card the moment the program's
    first open of `path` has failed, well inside the 250 ms before it tries again. (Wine's
    own helper processes fail opens of their own, so the thread that asked is followed.)"""
    asked = "Call KERNEL32.CreateFileA("
    shown = '"' + path.replace("\\", "\\\\") + '"'
    failed = "Ret  KERNEL32.CreateFileA() retval=ffffffffffffffff"
    thread, done = None, 0
    while not stop.is_set():
        try:
            with open(trace_path, "rb") as f:
                f.seek(done)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        complete = chunk[:chunk.rfind(b"\n") + 1]
        done += len(complete)
        for line in complete.decode("latin-1").splitlines():
            who = line.split(":")[1:3]
            if thread is None and asked in line and shown in line:
                thread = who
            elif thread == who and failed in line:
                link()
                return
        time.sleep(0.002)


def _read_card_log(path):
    frames, partial = [], ""
    with open(path) as f:
        for line in f:
            fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
            if "rx" in fields:
                frames.append((float(fields["t"]), fields["rx"], fields))
            elif "rx-partial" in fields:
                partial = fields["rx-partial"]
    return frames, partial


def run(case, config):
    # Nothing of an earlier run may remain: the watcher would read its trace.
    shutil.rmtree(config.work, ignore_errors=True)
    cwd = os.path.join(config.work, "cwd")
    os.makedirs(cwd)
    for name in case.cwd_files:
        open(os.path.join(cwd, name), "w").close()
    card_log = os.path.join(config.work, "card.log")
    trace_path = os.path.join(config.work, "trace.txt")

    observed = Observed()
    card, device, link_path = None, None, None
    if case.card.link:
        card, device = _start_card(config, case, card_log)
    stop = threading.Event()
    watcher = None
    try:
        if card and not case.card.link_after_first_failed_open:
            link_path = _link(config, case.card.link, device)
        elif card:
            link_path = os.path.join(wine_env.dosdevices(config.prefix), case.card.link)
            watcher = threading.Thread(
                target=_link_after_first_failed_open,
                args=(trace_path, case.opens[0][0], lambda: _link(config, case.card.link, device),
                      stop))
            watcher.start()
        started = time.monotonic()
        with open(trace_path, "wb") as trace, open(os.path.join(config.work, "stdout.txt"),
                                                    "wb") as out:
            program = subprocess.run(["wine", config.exe, *case.args], cwd=cwd,
                                     env=wine_env.environment(config.prefix, trace=True),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=trace,
                                     timeout=60)
        observed.wall_seconds = time.monotonic() - started
        observed.status = program.returncode
    finally:
        stop.set()
        if watcher:
            watcher.join()
        if card:
            time.sleep(0.05)  # the last frame's drawing
            card.send_signal(signal.SIGTERM)
            card.wait(timeout=10)
            observed.drawing = card.stdout.read()  # not communicate(): it skips what is buffered
        if link_path and os.path.lexists(link_path):
            os.unlink(link_path)
    if card:
        observed.frames, observed.partial = _read_card_log(card_log)
    observed.calls = relay_trace.program_calls(trace_path, os.path.basename(config.exe),
                                               relay_trace.image_size(config.exe))
    return observed


# ---- what is expected of every run ------------------------------------------------------

def _named(calls, name):
    return [c for c in calls if c.name == name]


def _show(data):
    return data.decode("latin-1").encode("unicode_escape").decode()


def check(case, seen):
    """Every difference between the case and what was seen, as readable lines."""
    problems = []

    def expect(condition, message):
        if not condition:
            problems.append(message)

    expect(seen.status == case.exit, f"exit status {seen.status}, expected {case.exit}")
    calls = seen.calls
    if calls is None:
        return problems + ["no relay trace of the program (did it start?)"]

    # The line: exactly these frames, nothing cut short, 19200 baud 8N1, no handshake.
    got = tuple(hex_ for _, hex_, _ in seen.frames)
    expect(got == case.line, f"frames on the line {got}, expected {case.line}")
    expect(seen.partial == "", f"bytes left over on the line: {seen.partial}")
    for _, hex_, settings in seen.frames:
        line = {k: settings.get(k) for k in
                ("speed", "data", "parity", "stop", "crtscts", "ixon", "ixoff")}
        expect(line == {"speed": "19200", "data": "8", "parity": "N", "stop": "1",
                        "crtscts": "0", "ixon": "0", "ixoff": "0"},
               f"line settings at frame {hex_}: {line}")

    # The reply wait, between the setup frame and the command frame.
    if case.reply_wait and len(seen.frames) == 2:
        gap_ms = (seen.frames[1][0] - seen.frames[0][0]) * 1000
        if case.reply_wait == "early":
            expect(gap_ms < 500, f"the reply wait took {gap_ms:.0f} ms; the answer should end it")
        else:
            # Twenty 50 ms sleeps; Wine's Sleep may come back a few milliseconds early.
            expect(gap_ms >= 900, f"the reply wait took {gap_ms:.0f} ms, not the full 20 polls")
        polls = len(_named(calls, "ClearCommError"))
        expect(polls == (20 if case.reply_wait == "full" else 1),
               f"{polls} waiting-count polls")

    # Open attempts: the device paths asked for, the access asked, and what came back.
    opens = _named(calls, "CreateFileA")
    got_opens = tuple((c.args[0].text.decode("latin-1") if c.args[0].text else None,
                       c.retval != INVALID_HANDLE) for c in opens)
    expect(got_opens == case.opens, f"open attempts {got_opens}, expected {case.opens}")
    for c in opens:
        flags = [a.value for a in c.args[1:]]
        expect(flags == [GENERIC_READ_WRITE, FILE_SHARE_READ_WRITE, 0, OPEN_EXISTING, 0, 0],
               f"CreateFileA arguments {[hex(v) for v in flags]}")
    if len(opens) == 2:
        gap_ms = (opens[1].time - opens[0].time) * 1000
        expect(200 <= gap_ms <= 750, f"the two open attempts were {gap_ms:.0f} ms apart")
    if any(ok for _, ok in got_opens):
        expect(len(_named(calls, "SetCommState")) == 1, "SetCommState not called once")
        raised = [c for c in _named(calls, "EscapeCommFunction") if c.args[1].value == SETDTR]
        expect(len(raised) == 1, "DTR not raised once after the open")
        handle = next(c.retval for c in opens if c.retval != INVALID_HANDLE)
        closed = [c for c in _named(calls, "CloseHandle") if c.args[0].value == handle & 0xFFFFFFFF]
        expect(len(closed) == 1, f"the port was closed {len(closed)} times")

    writes = _named(calls, "WriteFile")
    expect(len(writes) == (2 if case.line else 0), f"{len(writes)} writes to the port")
    for w in writes:
        expect(w.args[2].value == 4, f"a write of {w.args[2].value} bytes")
    if case.card.vanish_after_setup and len(writes) == 2:
        expect(writes[1].retval == 0, "the write to the vanished card did not fail")

    # Message boxes: text byte for byte (as far as the trace shows it), caption and icon.
    boxes = _named(calls, "MessageBoxA")
    expect(len(boxes) == (1 if case.box else 0), f"{len(boxes)} message boxes")
    if case.box and boxes:
        owner, text, caption, kind = boxes[0].args
        expect(owner.value == 0, "the box has an owner window")
        if text.cut:
            expect(case.box.text.startswith(text.text) and len(text.text) >= 200,
                   f"box text '{_show(text.text)}'")
        else:
            expect(text.text == case.box.text, f"box text '{_show(text.text)}', expected "
                                               f"'{_show(case.box.text)}'")
        expect(caption.text.startswith(CAPTION_START) and caption.text.endswith(CAPTION_END),
               f"caption '{_show(caption.text)}'")
        expect(kind.value == case.box.icon, f"box type {kind.value:#x}, expected "
                                            f"{case.box.icon:#x}")
    if case.box and case.box.icon == 0x10 and boxes:
        # The retry waits 250 ms, in five slices of 50.
        before_box = [c.args[0].value for c in calls[:calls.index(boxes[0])]
                      if c.name == "Sleep"]
        expect(before_box == [50] * 5, f"sleeps before the error box: {before_box}")
    if case.exit == 2:
        expect(not _named(calls, "Sleep"), "the usage end waited")

    # What the card shows a person: its relays after the last frame.
    for number, relays in case.relays.items():
        bits = " ".join("#" if relays & (1 << (r - 1)) else "." for r in range(8, 0, -1))
        last = [l for l in seen.drawing.splitlines() if l.startswith(f"card {number}  ")]
        expect(last and last[-1].startswith(f"card {number}  K8 {bits} K1"),
               f"card {number} drawn as {last[-1] if last else None!r}")
    return problems
