#!/usr/bin/env python3
"""The release everything carries: the top CMakeLists.txt's project() version, YEAR.MONTH.N.
It must sort after every release before it in dpkg's order (the changelog's entries, the first
of them 2013.08.18), or an installed package would never be upgraded; the changelog, the
manual pages, each program's --version and the package names in the documents say the same.

  versions.py --source DIR [--program PATH ...]"""

import argparse
import os
import re
import subprocess
import sys

SCHEME = re.compile(r"^(\d{4})\.(\d{2})\.([1-9]\d*)$")


def dpkg_gt(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--program", action="append", default=[],
                        help="a program whose --version is 'NAME VERSION'")
    a = parser.parse_args()
    problems = []

    with open(os.path.join(a.source, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(schaltix VERSION (\S+)", f.read(), re.M).group(1)
    match = SCHEME.match(version)
    if not match:
        problems.append(f"{version} is not YEAR.MONTH.N (2026.12.1)")
    elif not 1 <= int(match.group(2)) <= 12:
        problems.append(f"{version}: there is no month {match.group(2)}")

    # Every entry of the changelog, newest first: each sorts after the one below it.
    with open(os.path.join(a.source, "packaging", "changelog"), encoding="utf-8") as f:
        entries = re.findall(r"^schaltix \(([^)]+)\) ", f.read(), re.M)
    if not entries or entries[0] != version:
        problems.append(f"the changelog's newest entry is {entries[:1]}, expected {version}")
    if "2013.08.18" not in entries:
        problems.append("the changelog has lost the first release, 2013.08.18")
    for newer, older in zip(entries, entries[1:]):
        if not dpkg_gt(newer, older):
            problems.append(f"dpkg does not sort {newer} after {older}: no upgrade from {older}")

    # Windows' version numbers are 16 bits each.
    if match and any(int(part) > 65535 for part in match.groups()):
        problems.append(f"{version} does not fit a Windows version resource")

    for page in ("packaging/man/schaltix.1", "packaging/man/schaltixctl.1",
                 "packaging/mqtt/schaltix-mqtt.1"):
        with open(os.path.join(a.source, page), encoding="utf-8") as f:
            head = f.readline()
        if f'"schaltix {version}"' not in head:
            problems.append(f"{page}: {head.strip()!r} does not name schaltix {version}")

    # Package names in the documents (the tarball's block, the .zip) name this release.
    paths = [os.path.join(a.source, "README.md")]
    docs = os.path.join(a.source, "docs")
    paths += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    for path in paths:
        with open(path, encoding="utf-8") as f:
            named = set(re.findall(r"schaltix(?:-mqtt)?[-_](\d+\.\d+\.\d+)[-_.]", f.read()))
        for other in sorted(named - {version}):
            problems.append(f"{os.path.relpath(path, a.source)} names a package of {other}")

    for program in a.program:
        run = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30)
        expected = f"{os.path.basename(program)} {version}\n"
        if run.returncode != 0 or run.stdout != expected:
            problems.append(f"{program} --version: exit {run.returncode}, {run.stdout!r}, "
                            f"expected {expected!r}")

    print(f"version {version}, changelog {entries}: {len(problems)} problems")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
