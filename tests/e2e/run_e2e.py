#!/usr/bin/env python3
"""Entry point for ctest: set up or stop the shared Wine prefix, list the cases of a build,
or run one case on a build (schaltix.exe under Wine, or the Linux program)."""

import argparse
import os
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
        else native_run.NativeRun(a.program)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["setup", "cleanup", "list", "case"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--build", choices=BUILDS)
    parser.add_argument("--prefix", help="the Wine prefix")
    parser.add_argument("--program", help="schaltix.exe for Wine, or the Linux program")
    parser.add_argument("--card")
    parser.add_argument("--work")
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

    case = cases.BY_NAME[a.name]
    runner = _runner(a)
    missing = runner.missing()
    if not os.path.isfile(a.card):
        missing.append(f"virtual-card not found at {a.card}: build it first")
    for problem in missing:
        print(problem, file=sys.stderr)
    if missing:
        return 1
    work = os.path.join(a.work, case.name)
    _, seen, problems = session.run(case, a.build, runner, a.card, work)
    print(f"{a.build}.{case.name}: exit {seen.status}, {len(seen.frames)} frames, "
          f"{len(seen.program.opens) if seen.program else 0} open attempts, "
          f"{seen.wall_seconds:.2f} s (files in {work})")
    if seen.drawing:
        print(seen.drawing.rstrip())
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
