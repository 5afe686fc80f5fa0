#!/usr/bin/env python3
"""Turns the raw results of bench/ctl.sh into schaltixctl's Performance table: prints it,
checks the goals and writes it into docs/DEVELOPING.md between the performance-ctl markers."""

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys

from report import frame_gaps, imports, ms, pooled, ratio_interval, replace_block, verdict

BEGIN = "<!-- performance-ctl:begin -->"
END = "<!-- performance-ctl:end -->"

GOAL_WALL_RATIO = 1.05
GOAL_CPU_RATIO = 2.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--python", default="python3")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--ctl-exe", required=True)
    parser.add_argument("--floor-exe", required=True)
    parser.add_argument("--readme")
    args = parser.parse_args()

    times, cpu = pooled(args.work, "on")
    ctl, floor, py = times["schaltixctl"], times["floor"], times["pyserial"]
    wall = {name: statistics.median(values) for name, values in times.items()}
    rows, goals = [], []

    ratio = wall["schaltixctl"] / wall["floor"]
    low, high = ratio_interval(ctl, floor)
    goals.append(ratio <= GOAL_WALL_RATIO)
    rows.append([f"Whole run: median wall time of {len(ctl)} runs", ms(wall["schaltixctl"]),
                 ms(wall["floor"]),
                 f"{ms(wall['pyserial'])} ({wall['pyserial'] / wall['floor']:.2f} × floor)",
                 f"{ratio:.3f} ({low:.3f} to {high:.3f})",
                 f"ratio at most {GOAL_WALL_RATIO}: {verdict(goals[-1])}"])

    cpu_ratio = cpu["schaltixctl"] / cpu["floor"]
    goals.append(cpu_ratio <= GOAL_CPU_RATIO)
    rows.append(["CPU time of a run (user + system, mean)", ms(cpu["schaltixctl"]),
                 ms(cpu["floor"]),
                 f"{ms(cpu['pyserial'])} ({cpu['pyserial'] / cpu['floor']:.1f} × floor)",
                 f"{cpu_ratio:.2f}", f"ratio at most {GOAL_CPU_RATIO:g}: {verdict(goals[-1])}"])

    gaps = {name: statistics.median(frame_gaps(os.path.join(args.work, f"{name}.log")))
            for name in ("schaltixctl", "floor", "pyserial")}
    rows.append(["Setup frame to the `on` frame: median at the card", ms(gaps["schaltixctl"]),
                 ms(gaps["floor"]), ms(gaps["pyserial"]),
                 f"{gaps['schaltixctl'] / gaps['floor']:.3f}", ""])

    # Under Wine: schaltixctl.exe and the Windows floor.
    times, cpu = pooled(args.work, "wine")
    ctl, floor = times["schaltixctl"], times["floor"]
    ratio = statistics.median(ctl) / statistics.median(floor)
    low, high = ratio_interval(ctl, floor)
    goals.append(ratio <= GOAL_WALL_RATIO)
    rows.append([f"Under Wine, whole run: median wall time of {len(ctl)} runs",
                 ms(statistics.median(ctl)), ms(statistics.median(floor)), "",
                 f"{ratio:.3f} ({low:.3f} to {high:.3f})",
                 f"ratio at most {GOAL_WALL_RATIO}: {verdict(goals[-1])}"])
    cpu_ratio = cpu["schaltixctl"] / cpu["floor"]
    goals.append(cpu_ratio <= GOAL_CPU_RATIO)
    rows.append(["Under Wine, CPU time of a run (user + system, mean)", ms(cpu["schaltixctl"]),
                 ms(cpu["floor"]), "", f"{cpu_ratio:.2f}",
                 f"ratio at most {GOAL_CPU_RATIO:g}: {verdict(goals[-1])}"])
    gaps = {name: statistics.median(frame_gaps(os.path.join(args.work, f"wine-{name}.log")))
            for name in ("schaltixctl", "floor")}
    rows.append(["Under Wine, setup frame to the `on` frame: median at the card",
                 ms(gaps["schaltixctl"]), ms(gaps["floor"]), "",
                 f"{gaps['schaltixctl'] / gaps['floor']:.3f}", ""])

    # What each .exe makes Wine load at start: a console program needs no user32.
    rows.append(["Imported DLLs of the .exe", ", ".join(imports(args.ctl_exe)),
                 ", ".join(imports(args.floor_exe)), "", "", ""])

    wine = subprocess.run([args.wine, "--version"], capture_output=True, text=True)
    hyperfine = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True)
    python = subprocess.run(
        [args.python, "-c", "import platform, serial; "
         "print(f'Python {platform.python_version()}, pyserial {serial.__version__}')"],
        capture_output=True, text=True)
    header = ["", "schaltixctl", "floor", "pyserial", "schaltixctl against floor", "goal"]
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
             *("| " + " | ".join(row) + " |" for row in rows)]
    text = "\n".join([
        f"Made with `{args.command}` on {datetime.date.today().isoformat()}: Linux "
        f"{platform.release()}, {wine.stdout.strip()}, {hyperfine.stdout.strip()}, "
        f"{python.stdout.strip()}, "
        f"{os.cpu_count()} CPUs.",
        "",
        *table,
        "",
        "The ratio's range is a 95% bootstrap interval of the ratio of medians.",
    ])
    # The same ending as report.py's: each report says its own goals, and the two tables differ.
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
