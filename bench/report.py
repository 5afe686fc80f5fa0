#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into the Performance table: prints it, checks the
goals and writes it into docs/DEVELOPING.md between the performance markers."""

import argparse
import datetime
import glob
import json
import os
import random
import re
import statistics
import subprocess
import sys

BEGIN = "<!-- performance:begin -->"
END = "<!-- performance:end -->"
SETUP_FRAME = "01010101"
EXPECTED_IMPORTS = ["KERNEL32.dll", "USER32.dll", "msvcrt.dll"]

GOAL_RATIO = 1.02
GOAL_GAP_MS = 50 + 5
GOAL_CPU_EXTRA_MS = 5
GOAL_SIZE = 64 * 1024


def pooled(work, card):
    """All wall times (s) and the mean CPU time (s) per program, over every round."""
    times, cpu = {}, {}
    for path in sorted(glob.glob(os.path.join(work, f"{card}-*.json"))):
        with open(path) as file:
            for result in json.load(file)["results"]:
                name = result["command"]
                times.setdefault(name, []).extend(result["times"])
                cpu.setdefault(name, []).append(result["user"] + result["system"])
    return times, {name: statistics.mean(values) for name, values in cpu.items()}


def ratio_interval(a, b, rounds=2000):
    """95% bootstrap interval of median(a) / median(b)."""
    rng = random.Random(20130818)
    ratios = sorted(
        statistics.median(rng.choices(a, k=len(a))) / statistics.median(rng.choices(b, k=len(b)))
        for _ in range(rounds)
    )
    return ratios[int(0.025 * rounds)], ratios[int(0.975 * rounds) - 1]


def frame_gaps(log_path):
    """Seconds from each setup frame the card received to the frame after it."""
    gaps, setup_at = [], None
    with open(log_path) as file:
        for line in file:
            match = re.match(r"t=([0-9.]+) rx=([0-9a-f]+)", line)
            if not match:
                continue
            at, frame = float(match.group(1)), match.group(2)
            if frame == SETUP_FRAME:
                setup_at = at
            elif setup_at is not None:
                gaps.append(at - setup_at)
                setup_at = None
    return gaps


def imports(exe):
    dump = subprocess.run(
        ["x86_64-w64-mingw32-objdump", "-p", exe], check=True, capture_output=True, text=True
    ).stdout
    return re.findall(r"DLL Name: (\S+)", dump)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def ms_change(seconds):
    return f"{round(seconds * 1000, 1) + 0:+.1f} ms"  # + 0 turns -0.0 into 0.0


def kib(size):
    return f"{size / 1024:.1f} KiB"


def replace_block(path, begin, end, text):
    """Puts `text` between the markers `begin` and `end` of the file, in place of what was."""
    with open(path) as file:
        readme = file.read()
    if begin not in readme or end not in readme:
        sys.exit(f"{path} has no {begin} ... {end} markers")
    head, rest = readme.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w") as file:
        file.write(f"{head}{begin}\n{text}\n{end}{tail}")


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--schaltix", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--readme")
    args = parser.parse_args()

    rows, goals = [], []

    for card, label in (("answering", "answering card"), ("silent", "silent card")):
        times, _ = pooled(args.work, card)
        s, f = times["schaltix"], times["floor"]
        ratio = statistics.median(s) / statistics.median(f)
        low, high = ratio_interval(s, f)
        goals.append(ratio <= GOAL_RATIO)
        rows.append(
            [
                f"Whole run, {label}: median wall time of {len(s)} runs",
                ms(statistics.median(s)),
                ms(statistics.median(f)),
                f"{ratio:.3f} ({low:.3f} to {high:.3f})",
                f"ratio at most {GOAL_RATIO}: {verdict(goals[-1])}",
            ]
        )

    gap_s = frame_gaps(os.path.join(args.work, "com5.log"))
    gap_f = frame_gaps(os.path.join(args.work, "com6.log"))
    goals.append(statistics.median(gap_s) * 1000 <= GOAL_GAP_MS)
    rows.append(
        [
            "Setup frame to command frame, answering card: median at the card",
            ms(statistics.median(gap_s)),
            ms(statistics.median(gap_f)),
            ms_change(statistics.median(gap_s) - statistics.median(gap_f)),
            f"at most {GOAL_GAP_MS} ms: {verdict(goals[-1])}",
        ]
    )

    _, cpu = pooled(args.work, "answering")
    _, cpu_silent = pooled(args.work, "silent")
    for label, c in (("answering", cpu), ("silent", cpu_silent)):
        extra = c["schaltix"] - c["floor"]
        goals.append(extra * 1000 <= GOAL_CPU_EXTRA_MS)
        rows.append(
            [
                f"CPU time of a run (user + system, mean), {label} card",
                ms(c["schaltix"]),
                ms(c["floor"]),
                ms_change(extra),
                f"at most {GOAL_CPU_EXTRA_MS} ms above the floor: {verdict(goals[-1])}",
            ]
        )

    size_s, size_f = os.path.getsize(args.schaltix), os.path.getsize(args.floor)
    goals.append(size_s <= GOAL_SIZE)
    rows.append(
        [
            "Size of the stripped .exe",
            f"{size_s} bytes ({kib(size_s)})",
            f"{size_f} bytes ({kib(size_f)})",
            "",
            f"schaltix.exe at most 64 KiB: {verdict(goals[-1])}",
        ]
    )
    dlls_s, dlls_f = imports(args.schaltix), imports(args.floor)
    goals.append(sorted(dlls_s, key=str.lower) == sorted(EXPECTED_IMPORTS, key=str.lower))
    rows.append(
        [
            "Imported DLLs",
            ", ".join(dlls_s),
            ", ".join(dlls_f),
            "",
            f"only {', '.join(EXPECTED_IMPORTS)}: {verdict(goals[-1])}",
        ]
    )

    system32 = os.path.join(args.work, "prefix", "drive_c", "windows", "system32")
    dll_sizes = ", ".join(
        f"{name.lower()} {kib(os.path.getsize(os.path.join(system32, name.lower())))}"
        for name in dlls_s
        if os.path.exists(os.path.join(system32, name.lower()))
    )

    wine = subprocess.run([args.wine, "--version"], capture_output=True, text=True).stdout.strip()
    hyperfine = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True)
    header = ["", "schaltix", "floor", "schaltix against floor", "goal"]
    table = [
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
        *("| " + " | ".join(row) + " |" for row in rows),
    ]
    text = "\n".join(
        [
            f"Made with `{args.command}` on {datetime.date.today().isoformat()}: "
            f"{wine}, {hyperfine.stdout.strip()}, {os.cpu_count()} CPUs.",
            "",
            *table,
            "",
            "The ratio's range is a 95% bootstrap interval of the ratio of medians. The imported "
            f"DLLs as Wine ships them: {dll_sizes}.",
        ]
    )
    print()
    print(text)

    if args.readme:
        replace_block(args.readme, BEGIN, END, text)
        print(f"\nWritten into {args.readme}.")

    if not all(goals):
        print("\nSome goals were missed.")
        sys.exit(1)


if __name__ == "__main__":
    main()
