"""Runs schaltix.exe under Wine against the card and reads what it asked of Windows from
Wine's relay trace."""

import os
import subprocess
import threading
import time

import checks
import follow
import relay_trace
import wine_env
from cases import CAPTION_END, CAPTION_START, CARD_DEVICE

INVALID_HANDLE = 0xFFFFFFFFFFFFFFFF
GENERIC_READ_WRITE = 0xC0000000
FILE_SHARE_READ_WRITE = 3
OPEN_EXISTING = 3
SETDTR = 5
PURGE_RXCLEAR = 8


def _link_after_first_failed_open(trace_path, path, link, stop):
    """Watches the trace as it is written and links the card the moment the program's
    first open of `path` has failed, well inside the 250 ms before it tries again. (Wine's
    own helper processes fail opens of their own, so the thread that asked is followed.)"""
    asked = "Call KERNEL32.CreateFileA("
    shown = '"' + path.replace("\\", "\\\\") + '"'
    failed = "Ret  KERNEL32.CreateFileA() retval=ffffffffffffffff"
    thread = None
    for line in follow.lines(trace_path, stop):
        who = line.split(":")[1:3]
        if thread is None and asked in line and shown in line:
            thread = who
        elif thread == who and failed in line:
            link()
            return


def _named(calls, name):
    return [c for c in calls if c.name == name]


def _show(data):
    return data.decode("latin-1").encode("unicode_escape").decode()


def _sleeps_between(calls, name):
    """The sleeps between the first two calls of `name`, or None when there are fewer."""
    at = [i for i, c in enumerate(calls) if c.name == name]
    return [c.args[0].value for c in calls[at[0]:at[1]] if c.name == "Sleep"] \
        if len(at) >= 2 else None


def program(calls):
    """The Windows calls in the terms both builds share."""
    opens = _named(calls, "CreateFileA")
    handle = next((c.retval for c in opens if c.retval != INVALID_HANDLE), None)
    boxes = _named(calls, "MessageBoxA")
    sleeps = [c.args[0].value for c in _named(calls, "Sleep")]
    return checks.Program(
        opens=[checks.Attempt(c.args[0].text.decode("latin-1") if c.args[0].text else None,
                              c.retval != INVALID_HANDLE, c.time) for c in opens],
        line_sets=len(_named(calls, "SetCommState")),
        dtr_raises=len([c for c in _named(calls, "EscapeCommFunction")
                        if c.args[1].value == SETDTR]),
        port_closes=len([c for c in _named(calls, "CloseHandle")
                         if handle is not None and c.args[0].value == handle & 0xFFFFFFFF]),
        writes=[(c.args[2].value, c.retval != 0) for c in _named(calls, "WriteFile")],
        polls=len(_named(calls, "ClearCommError")),
        sleeps=sleeps,
        sleeps_before_message=[c.args[0].value for c in calls[:calls.index(boxes[0])]
                               if c.name == "Sleep"] if boxes else None,
        sleeps_between_opens=_sleeps_between(calls, "CreateFileA"),
        sleeps_between_writes=_sleeps_between(calls, "WriteFile"),
        input_dropped_first=_dropped_before(calls, "WriteFile"))


def _dropped_before(calls, name):
    """Whether the call just before the first `name` emptied the receive queue, and did."""
    first = next((i for i, c in enumerate(calls) if c.name == name), None)
    before = calls[first - 1] if first else None
    return (before is not None and before.name == "PurgeComm"
            and before.args[1].value == PURGE_RXCLEAR and before.retval != 0)


class WineRun:
    def __init__(self, prefix, exe):
        self.prefix, self.exe = prefix, os.path.abspath(exe)

    def missing(self):
        if not os.path.isfile(self.exe):
            return [f"schaltix.exe not found at {self.exe}: build it first"]
        if not os.path.isdir(wine_env.dosdevices(self.prefix)):
            return [f"no Wine prefix in {self.prefix}"]
        return []

    def _link(self, name, device):
        path = os.path.join(wine_env.dosdevices(self.prefix), name.lower())
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(device, path)

    def run(self, case, device, cwd, work):
        for _ in range(wine_env.START_TRIES):
            seen = self._run_once(case, device, cwd, work)
            with open(os.path.join(work, "trace.txt"), "rb") as f:
                if wine_env.START_FAILURE.encode() not in f.read():
                    break
            print(f"{case.name}: {wine_env.START_FAILURE}; the program did not run, again")
        return seen

    def _run_once(self, case, device, cwd, work):
        trace_path = os.path.join(work, "trace.txt")
        link = case.card.link if device and case.card.link != CARD_DEVICE else None
        seen = checks.Observed()
        stop = threading.Event()
        watcher = None
        try:
            if link and not case.card.link_after_first_failed_open:
                self._link(link, device)
            elif link:
                watcher = threading.Thread(
                    target=_link_after_first_failed_open,
                    args=(trace_path, case.opens[0][0], lambda: self._link(link, device), stop))
                watcher.start()
            started = time.monotonic()
            with open(trace_path, "wb") as trace, open(os.path.join(work, "stdout.txt"),
                                                        "wb") as out:
                ran = subprocess.run(["wine", self.exe, *case.args], cwd=cwd,
                                     env=wine_env.environment(self.prefix, trace=True),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=trace,
                                     timeout=60)
            seen.wall_seconds = time.monotonic() - started
            seen.status = ran.returncode
        finally:
            stop.set()
            if watcher:
                watcher.join()
            path = link and os.path.join(wine_env.dosdevices(self.prefix), link.lower())
            if path and os.path.lexists(path):
                os.unlink(path)
        seen.trace = relay_trace.program_calls(trace_path, os.path.basename(self.exe),
                                               relay_trace.image_size(self.exe))
        seen.program = program(seen.trace) if seen.trace is not None else None
        return seen

    def check(self, case, seen):
        """What only the relay trace shows: the access asked of CreateFileA, and the message
        boxes with their texts byte for byte (as far as the trace shows them), captions and
        icons."""
        problems = []

        def expect(condition, message):
            if not condition:
                problems.append(message)

        calls = seen.trace or []
        for c in _named(calls, "CreateFileA"):
            flags = [a.value for a in c.args[1:]]
            expect(flags == [GENERIC_READ_WRITE, FILE_SHARE_READ_WRITE, 0, OPEN_EXISTING, 0, 0],
                   f"CreateFileA arguments {[hex(v) for v in flags]}")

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
        return problems
