#!/usr/bin/env python3
"""Entry point for ctest: set up or stop the shared Wine prefix, list the cases of a build,
or run one case on a build (schaltix.exe under Wine, or the Linux program). `table` runs
every case of a build at once, as the packages' check does for each Linux program it ships,
those of other machines under qemu-user (--emulator)."""

import argparse
import concurrent.futures
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import native_run  # noqa: E402
import session  # noqa: E402
import wine_env  # noqa: E402
import wine_run  # noqa: E402
from expected import BUILDS  # noqa: E402


def _runner(a):
    return wine_run.WineRun(a.prefix, a.program) if a.build == "wine" \
        else native_run.NativeRun(a.program, shlex.split(a.emulator or ""), a.bare_root)


def _run_case(a, case, runner):
    """The case's report lines and whether it passed."""
    work = os.path.join(a.work, case.name)
    _, seen, problems = session.run(case, a.build, runner, a.card, work)
    lines = [f"{a.build}.{case.name}: exit {seen.status}, {len(seen.frames)} frames, "
             f"{len(seen.program.opens) if seen.program else 0} open attempts, "
             f"{seen.wall_seconds:.2f} s (files in {work})"]
    lines += ["FAIL: " + problem for problem in problems]
    return lines, seen, not problems


def _table(a):
    """Every case of the build, a few at a time (most of a case is waiting on the line)."""
    chosen = [case for case in cases.CASES if a.build in case.builds]
    failed = []

    def one(case):
        # A runner each: it keeps the problems of its own run.
        return case, _run_case(a, case, _runner(a))

    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for case, (lines, _, passed) in pool.map(one, chosen):
            print(("ok      " if passed else "FAILED  ") + lines[0], flush=True)
            for line in lines[1:]:
                print("        " + line)
            if not passed:
                failed.append(case.name)
    print(f"{len(chosen) - len(failed)} of {len(chosen)} cases passed"
          + (": failed " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["setup", "cleanup", "list", "case", "table"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--build", choices=BUILDS)
    parser.add_argument("--prefix", help="the Wine prefix")
    parser.add_argument("--program", help="schaltix.exe for Wine, or the Linux program")
    parser.add_argument("--emulator", help="runs the Linux program of another machine, "
                        "e.g. 'qemu-aarch64-static -L /usr/aarch64-linux-gnu'")
    parser.add_argument("--bare-root", action="store_true",
                        help="run a static Linux program in a root without any C library")
    parser.add_argument("--card")
    parser.add_argument("--work")
    parser.add_argument("--jobs", type=int, default=4, help="cases side by side, for table")
    a = parser.parse_args()

    if a.action == "list":
        print(";".join(case.name for case in cases.CASES if a.build in case.builds))
        return 0
    if a.action == "setup":
        wine_env.create(a.prefix, a.prefix.rstrip("/") + ".log")
        print(f"Wine prefix ready in {a.prefix}")
        return 0
    if a.action == "cleanup":
        wine_env.stop(a.prefix)
        return 0

    runner = _runner(a)
    missing = runner.missing()
    if not os.path.isfile(a.card):
        missing.append(f"virtual-card not found at {a.card}: build it first")
    for problem in missing:
        print(problem, file=sys.stderr)
    if missing:
        return 1
    if a.action == "table":
        return _table(a)
    lines, seen, passed = _run_case(a, cases.BY_NAME[a.name], runner)
    print(lines[0])
    if seen.drawing:
        print(seen.drawing.rstrip())
    for line in lines[1:]:
        print(line)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
