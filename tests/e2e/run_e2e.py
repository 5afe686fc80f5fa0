#!/usr/bin/env python3
"""Entry point for ctest: set up or stop the shared Wine prefix, list the cases, or run one."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import harness  # noqa: E402
import wine_env  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["setup", "cleanup", "list", "case"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--prefix")
    parser.add_argument("--exe")
    parser.add_argument("--card")
    parser.add_argument("--work")
    a = parser.parse_args()

    if a.action == "list":
        print(";".join(case.name for case in cases.CASES))
        return 0
    if a.action == "setup":
        wine_env.create(a.prefix, a.prefix.rstrip("/") + ".log")
        print(f"Wine prefix ready in {a.prefix}")
        return 0
    if a.action == "cleanup":
        wine_env.stop(a.prefix)
        return 0

    case = cases.BY_NAME[a.name]
    for path, what in ((a.exe, "schaltix.exe"), (a.card, "virtual-card")):
        if not os.path.isfile(path):
            print(f"{what} not found at {path}: build it first", file=sys.stderr)
            return 1
    if not os.path.isdir(os.path.join(a.prefix, "dosdevices")):
        print(f"no Wine prefix in {a.prefix}", file=sys.stderr)
        return 1
    work = os.path.join(a.work, case.name)
    seen = harness.run(case, harness.Config(a.prefix, os.path.abspath(a.exe), a.card, work))
    problems = harness.check(case, seen)
    print(f"{case.name}: exit {seen.status}, {len(seen.frames)} frames, "
          f"{len(seen.calls or [])} calls, {seen.wall_seconds:.2f} s (files in {work})")
    if seen.drawing:
        print(seen.drawing.rstrip())
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
