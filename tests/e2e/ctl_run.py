#!/usr/bin/env python3
"""Entry point for ctest: list schaltixctl's cases of a build, or run one of them, on the
Linux program or on schaltixctl.exe under Wine, against the virtual card on a pty.

The program runs as a user runs it, with its stdout and stderr in files; what it did to the
line is read from the card's log: the frames it received with the line settings of each, and
every card's relays after each frame. Wine runs share the prefix of the other end-to-end tests
(e2e.wine_prefix); each case has COM and device numbers of its own in it, so that cases run
side by side."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import card  # noqa: E402
import checks  # noqa: E402
import follow  # noqa: E402
import wine_env  # noqa: E402
from ctl_cases import (BY_ID, BY_NAME, CTL_CASES, MESSAGES, PORT, PROGRAM,  # noqa: E402
                       USAGE_HINT)
from native_run import NAMESPACE_SETUP  # noqa: E402

BUILDS = ("wine", "native")
# What starting a program under Wine may add to a case's bound, with other tests running.
WINE_START_SECONDS = 2.5
FIRST_COM = 100  # the cases' own COM numbers in the shared prefix start here
RUN_TIMEOUT = 30  # inside ctest's 60


@dataclass
class Run:
    status: int | None
    stdout: bytes
    stderr: bytes


@dataclass
class Seen:
    runs: list = field(default_factory=list)
    wall_seconds: float = 0.0
    frames: list = field(default_factory=list)
    partial: str = ""
    relays: list | None = None  # every card's relays after the last frame
    port: str = ""  # as typed


def _number(case):
    return FIRST_COM + CTL_CASES.index(case)


class WineRunner:
    def __init__(self, prefix, exe):
        self.prefix, self.exe = prefix, os.path.abspath(exe)
        self.links = []

    def missing(self):
        problems = [] if os.path.isfile(self.exe) else [
            f"schaltixctl.exe not found at {self.exe}: build it first (the windows preset)"]
        if not os.path.isdir(wine_env.dosdevices(self.prefix)):
            problems.append(f"no Wine prefix in {self.prefix}")
        return problems

    def port(self, case, device):
        n = _number(case)
        named, link = {"device": (f"COM{n}", f"com{n}"), "com": (f"COM{n}", f"com{n}"),
                       "name": (f"CtlPort{n}", f"ctlport{n}"),
                       "path": (f"\\\\.\\CtlPort{n}", f"ctlport{n}"),
                       "com_path": (f"\\\\.\\COM{n}", f"com{n}"),
                       "absent": (f"COM{n}", None)}[case.port]
        if link:
            path = os.path.join(wine_env.dosdevices(self.prefix), link)
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(device, path)
            self.links.append(path)
        return named

    def command(self, case, args):
        return ["wine", self.exe, *args], wine_env.environment(self.prefix)

    def cwd(self, case, work):
        """The root of C: with the case's folder in it, for a case that has one; else its own."""
        if not case.root_folder:
            return work
        drive_c = os.path.join(self.prefix, "drive_c")
        os.makedirs(os.path.join(drive_c, case.root_folder), exist_ok=True)
        return drive_c

    def release(self):
        for path in self.links:
            if os.path.lexists(path):
                os.unlink(path)

    def margin(self):
        return WINE_START_SECONDS


class NativeRunner:
    """The card's own device directly; COM and device names in a mount namespace whose /dev
    holds only /dev/pts and the links the case needs, as the other native tests do."""

    def __init__(self, program):
        self.program = os.path.abspath(program)
        self.links = None  # pairs of a name in /dev and its target, when in a namespace

    def missing(self):
        problems = [] if os.access(self.program, os.X_OK) else [
            f"the Linux schaltixctl not found at {self.program}: build it first"]
        if not shutil.which("unshare"):
            problems.append("unshare not found: run scripts/install-deps.sh")
        return problems

    def port(self, case, device):
        if case.port == "device":
            return device
        by_id = BY_ID[len("/dev/"):]
        named, links = {"com": ("COM2", [("ttyS1", device)]),
                        "name": ("ttyUSB0", [("ttyUSB0", device)]),
                        "by_id": (BY_ID, [("ttyUSB0", device), (by_id, "../../ttyUSB0")]),
                        "absent": ("COM9", [])}[case.port]
        self.links = links
        return named

    def command(self, case, args):
        env = dict(os.environ, LC_ALL=case.locale)
        if self.links is None:
            return [self.program, *args], env
        unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-Urm"]
        pairs = [word for name, target in self.links for word in (name, target)]
        return [*unshare, "--propagation=unchanged", "/bin/sh", "-c", NAMESPACE_SETUP, "setup",
                *pairs, "--", self.program, *args], env

    def cwd(self, case, work):
        return work

    def release(self):
        pass

    def margin(self):
        return 0.0


def _wait_for_answer(log_path, frame, stop, seen_it):
    """Follows the card's log until it has sent its answer to `frame`."""
    received = False
    for line in follow.lines(log_path, stop):
        received = received or f"rx={frame} " in line + " "
        if received and " tx=" in line:
            seen_it.set()
            return


def _run_all(runner, case, args, work, log_path):
    """Starts the case's runs at once and waits for all of them; gives the runs and the wall
    time from the first start to the last end."""
    argv, env = runner.command(case, args)
    ignored = [getattr(signal, "SIG" + name) for name in case.ignore]

    def ignore_signals():
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)

    problems = []
    holder = None
    if case.holder:
        # The other run first, with the port in its hands by the time the case's runs start.
        holder_argv, holder_env = runner.command(case, [args[0] if a == PORT else a
                                                        for a in case.holder.args])
        holder = subprocess.Popen(holder_argv, cwd=work, env=holder_env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        stop, answered = threading.Event(), threading.Event()
        watcher = threading.Thread(target=_wait_for_answer,
                                   args=(log_path, case.holder.after, stop, answered))
        watcher.start()
        answered.wait(timeout=RUN_TIMEOUT / 2)
        stop.set()
        watcher.join()
        if not answered.is_set():
            problems.append(f"the card never answered {case.holder.after} of the other run")

    processes, files = [], []
    cwd = runner.cwd(case, work)
    started = time.monotonic()
    for n in range(case.runs):
        out = open("/dev/full" if case.stdout_full else os.path.join(work, f"stdout-{n}.txt"),
                   "w+b")
        err = open(os.path.join(work, f"stderr-{n}.txt"), "w+b")
        files.append((out, err))
        processes.append(subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=err, start_new_session=True,
                                          preexec_fn=ignore_signals if ignored else None))
    if case.signal:
        stop, answered = threading.Event(), threading.Event()
        watcher = threading.Thread(target=_wait_for_answer,
                                   args=(log_path, case.signal.after, stop, answered))
        watcher.start()
        answered.wait(timeout=RUN_TIMEOUT / 2)
        stop.set()
        watcher.join()
        if answered.is_set():
            time.sleep(0.05)  # the answer read: the program is in its wait, or about to be
            processes[0].send_signal(getattr(signal, "SIG" + case.signal.name))
        else:
            problems.append(f"the card never answered {case.signal.after}: no signal given")
    runs = []
    for process, (out, err) in zip(processes, files):
        try:
            status = process.wait(timeout=max(1.0, RUN_TIMEOUT - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            status = None
            problems.append(f"a run did not end within {RUN_TIMEOUT} s")
        out.seek(0)
        err.seek(0)
        runs.append(Run(status, b"" if case.stdout_full else out.read(), err.read()))
        out.close()
        err.close()
    wall = time.monotonic() - started
    if holder is not None:
        try:
            if holder.wait(timeout=RUN_TIMEOUT) != 0:
                problems.append(f"the other run ended with {holder.returncode}")
        except subprocess.TimeoutExpired:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            problems.append(f"the other run did not end within {RUN_TIMEOUT} s")
    return runs, wall, problems


def run_case(case, runner, card_program, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    log_path = os.path.join(work, "card.log")
    seen = Seen()
    running = card.start(card_program, case.card, log_path)
    try:
        seen.port = runner.port(case, running.device)
        args = [seen.port if a == PORT else a for a in case.args]
        seen.runs, seen.wall_seconds, problems = _run_all(runner, case, args, work, log_path)
    finally:
        runner.release()
        drawing = card.stop(running)
    with open(os.path.join(work, "card-drawing.txt"), "w") as f:
        f.write(drawing)
    seen.frames, seen.partial = card.read_log(log_path)
    states = card.read_relays(log_path)
    seen.relays = states[-1] if states else [case.card.state] * case.card.cards
    return seen, problems + check(case, seen, runner.margin())


def _text(data):
    return data.decode("utf-8", errors="backslashreplace")


def _check_stderr(case, seen, text):
    lines = text.splitlines()
    if case.usage:
        ok = (len(lines) == 2 and lines[0].startswith(f"{PROGRAM}: ") and case.usage in lines[0]
              and lines[1] == USAGE_HINT)
        return [] if ok else [f"stderr {text!r}, expected a line with {case.usage!r}, then "
                              f"{USAGE_HINT!r}"]
    if case.stderr_line is not None:
        return [] if lines == [case.stderr_line] else [
            f"stderr {text!r}, expected the one line {case.stderr_line!r}"]
    if case.error:
        head, phrases = f"{PROGRAM}: {seen.port}: ", MESSAGES[case.error]
        ok = len(lines) == 1 and lines[0].startswith(head) and any(p in lines[0] for p in phrases)
        return [] if ok else [f"stderr {text!r}, expected one line {head!r}... with "
                              f"{' or '.join(map(repr, phrases))}"]
    return [] if text == "" else [f"stderr {text!r}, expected nothing"]


def _check_stdout(case, text):
    problems = []
    lines = text.splitlines()
    if text and not text.endswith("\n"):
        problems.append(f"stdout {text!r} does not end its last line")
    if case.stdout is not None:
        got = lines[:len(case.stdout)] if case.stdout_starts else lines
        if tuple(got) != case.stdout:
            problems.append(f"stdout {lines!r}, expected {list(case.stdout)!r}")
    if case.json is not None:
        try:
            objects = [json.loads(line) for line in lines]
        except json.JSONDecodeError as error:
            return problems + [f"stdout is not one JSON object a line ({error}): {text!r}"]
        if len(objects) != len(case.json):
            problems.append(f"{len(objects)} JSON objects, expected {len(case.json)}: {text!r}")
        for got, expected in zip(objects, case.json):
            wrong = {k: got.get(k) for k, v in expected.items()
                     if not isinstance(got, dict) or got.get(k) != v}
            if wrong:
                problems.append(f"JSON {got!r}: expected {expected!r}")
    return problems


def check(case, seen, margin):
    problems = []
    for n, run in enumerate(seen.runs):
        which = f"run {n + 1} of {len(seen.runs)}: " if len(seen.runs) > 1 else ""
        if run.status != case.exit:
            # Among many runs, what the odd one out said is all there is to go on.
            said = f" (stderr {_text(run.stderr)!r})" if len(seen.runs) > 1 and run.stderr else ""
            problems.append(f"{which}exit status {run.status}, expected {case.exit}{said}")
        problems += [which + p for p in _check_stdout(case, _text(run.stdout))]
        problems += [which + p for p in _check_stderr(case, seen, _text(run.stderr))]

    frames = tuple(hex_ for _, hex_, _ in seen.frames)
    if case.line is not None and frames != case.line:
        problems.append(f"frames on the line {frames}, expected {case.line}")
    problems += checks.line_problems(seen.frames, seen.partial)
    if case.line is None and case.exit == 3 and case.error == "no_setup_answer":
        # A silent line: the setup frame, sent again twice at most, and nothing else.
        if not (1 <= len(frames) <= 3 and set(frames) == {"01010101"}):
            problems.append(f"frames on the line {frames}, expected one to three setup frames")
    if case.runs > 1:
        # Each run toggled once: no run's frames were lost among another's, none retried.
        toggles = [f for f in frames if f.startswith("08")]
        if len(toggles) != case.runs:
            problems.append(f"{len(toggles)} toggle frames for {case.runs} runs")

    if case.most_toggles is not None:
        toggles = [f for f in frames if f.startswith("08")]
        if len(toggles) > case.most_toggles:
            problems.append(f"{len(toggles)} toggle frames, at most {case.most_toggles} expected")
    for number, relays in case.relays.items():
        got = seen.relays[number - 1] if seen.relays and number <= len(seen.relays) else None
        allowed = relays if isinstance(relays, tuple) else (relays,)
        if got not in allowed:
            problems.append(f"card {number} ends with relays "
                            f"{'none' if got is None else f'0x{got:02x}'}, expected "
                            + " or ".join(f"0x{r:02x}" for r in allowed))

    if case.held is not None and len(seen.frames) >= 2:
        # The frame after the wait comes no sooner than the wait asked for (the card's clock,
        # exact), nor so much later that the wait was of another length; a loaded machine
        # only ever makes it later.
        held = seen.frames[-1][0] - seen.frames[-2][0]
        if not case.held <= held <= case.held + 2 * 0.25 + 0.1 + margin + checks.SLOW_SECONDS:
            problems.append(f"{held:.3f} s between the last two frames, expected {case.held} s")
    if case.within is not None:
        # An upper bound: what the program's own waits add up to, and room for a machine
        # that other builds keep busy. It tells a run that ends at its timeouts from one that
        # waits on something else (a held port's queue, a wait of the wrong length); the
        # exact lengths of the waits are for the unit tests, on a clock of their own.
        bound = case.within + margin + checks.SLOW_SECONDS
        if seen.wall_seconds > bound:
            problems.append(f"the run took {seen.wall_seconds:.2f} s, more than {case.within:.2f} s"
                            f"{f' + {margin:.1f} s for Wine' if margin else ''} + "
                            f"{checks.SLOW_SECONDS:.1f} s for a busy machine")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["list", "case"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--build", choices=BUILDS, required=True)
    parser.add_argument("--prefix", help="the Wine prefix")
    parser.add_argument("--program", help="schaltixctl.exe for Wine, or the Linux schaltixctl")
    parser.add_argument("--card")
    parser.add_argument("--work")
    a = parser.parse_args()

    if a.action == "list":
        print(";".join(case.name for case in CTL_CASES if a.build in case.builds))
        return 0

    case = BY_NAME[a.name]
    runner = WineRunner(a.prefix, a.program) if a.build == "wine" else NativeRunner(a.program)
    missing = runner.missing()
    if not a.card or not os.path.isfile(a.card):
        missing.append(f"virtual-card not found at {a.card}: build it first")
    for problem in missing:
        print(problem, file=sys.stderr)
    if missing:
        return 1
    work = os.path.join(a.work, case.name)
    for _ in range(wine_env.START_TRIES):
        seen, problems = run_case(case, runner, a.card, work)
        if not any(wine_env.START_FAILURE in _text(run.stderr) for run in seen.runs):
            break
        print(f"{case.name}: {wine_env.START_FAILURE}; a run did not start, all again")
    typed = " ".join(seen.port if arg == PORT else arg for arg in case.args)
    statuses = sorted({run.status for run in seen.runs}, key=str)
    print(f"ctl.{a.build}.{case.name}: schaltixctl {typed}: exit "
          f"{'/'.join(map(str, statuses))}, {len(seen.frames)} frames, relays "
          f"{','.join(f'{r:02x}' for r in seen.relays)}, {seen.wall_seconds:.2f} s "
          f"(files in {work})")
    if len(seen.runs) == 1:
        for stream in (seen.runs[0].stdout, seen.runs[0].stderr):
            if stream:
                print(_text(stream).rstrip())
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
