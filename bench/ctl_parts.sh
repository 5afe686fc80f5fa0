#!/usr/bin/env bash
# Where schaltixctl's time on the direct path goes: "schaltixctl PORT on 1" on Linux beside the
# floor of bench/ctl.sh, and beside the floor with one of schaltixctl's own steps added at a
# time (bench/ctl_floor.cpp's STEPS): the shared C++ library loaded at start, the check that
# the port is no session's terminal, sysfs asked for the device's name, the port's turn and
# hold announcement, the locale's character set. All against one virtual card with --wire.
# Prints each one's median wall time and mean CPU time, and what it costs above the floor,
# and writes the table into docs/DEVELOPING.md's Benchmarks section.
#
#   bench/ctl_parts.sh                   # 6 rounds of 30 runs each
#   ROUNDS=10 RUNS=50 bench/ctl_parts.sh
#
# Short rounds in a turning order, as in bench/ctl.sh. Not part of the tests: the figures
# depend on the machine, and most of all on how many processes it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-6}
runs=${RUNS:-30}

scripts/install-deps.sh hyperfine

cmake --preset native >/dev/null
cmake --build --preset native --target schaltixctl ctl-floor ctl-floor-cxx virtual-card

card=build/native/tools/virtual-card/virtual-card
floor=build/native/bench/ctl-floor
work=$(mktemp -d "${TMPDIR:-/tmp}/schaltixctl-parts.XXXXXX")
card_pid=
finish() {
  [ -n "$card_pid" ] && kill "$card_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

"$card" --wire --ascii >"$work/card.out" 2>&1 &
card_pid=$!
device=
for _ in $(seq 100); do
  if read -r first <"$work/card.out" && [[ $first == "virtual card on "* ]]; then
    device=$(awk '{print $4}' <<<"$first" | tr -d ,)
    break
  fi
  sleep 0.05
done
[ -n "$device" ] || { echo "the virtual card did not start:" >&2; cat "$work/card.out" >&2; exit 1; }

names=(floor cxx session sysfs sockets locale schaltixctl)
declare -A command=(
  [floor]="$floor $device"
  [cxx]="build/native/bench/ctl-floor-cxx $device"
  [session]="$floor $device p"
  [sysfs]="$floor $device y"
  [sockets]="$floor $device s"
  [locale]="$floor $device l"
  [schaltixctl]="build/native/src/schaltixctl $device on 1"
)
for round in $(seq "$rounds"); do
  shift_by=$(((round - 1) % ${#names[@]}))
  order=("${names[@]:shift_by}" "${names[@]:0:shift_by}")
  echo "Round $round of $rounds: ${order[*]}"
  args=()
  for name in "${order[@]}"; do args+=(-n "$name" "${command[$name]}"); done
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/parts-$round.json" "${args[@]}"
done

processes=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
python3 - "$work" "$processes" "ROUNDS=$rounds RUNS=$runs bench/ctl_parts.sh" <<'EOF'
import datetime
import os
import platform
import statistics
import sys

sys.path.insert(0, "bench")
from report import ms, ms_change, pooled, replace_block  # noqa: E402

work, processes, command = sys.argv[1], sys.argv[2], sys.argv[3]
times, cpu = pooled(work, "parts")
wall = {name: statistics.median(values) for name, values in times.items()}
rows = [
    ("floor", "the floor: the two exchanges and nothing else"),
    ("cxx", "the floor with the shared C++ library loaded at start"),
    ("session", "the floor with the check that the port is no session's terminal"),
    ("sysfs", "the floor with sysfs asked for the device's name"),
    ("sockets", "the floor with the port's turn and a hold announcement (made for a pulse)"),
    ("locale", "the floor with the locale's data loaded (its name says UTF-8 here)"),
    ("schaltixctl", "schaltixctl PORT on 1"),
]
runs = len(times["floor"])
lines = [
    f"Made with `{command}` on {datetime.date.today()}: Linux {platform.release()}, "
    f"{os.cpu_count()} CPUs, {processes} processes.",
    "",
    f"| {runs} runs each | median wall time | above the floor | CPU time (mean) | above the floor |",
    "|---|---|---|---|---|",
]
for name, what in rows:
    lines.append(
        f"| {what} | {ms(wall[name])} | {ms_change(wall[name] - wall['floor'])} "
        f"| {ms(cpu[name])} | {ms_change(cpu[name] - cpu['floor'])} |"
    )
table = "\n".join(lines)
print(table)
replace_block("docs/DEVELOPING.md", "<!-- performance-ctl-parts:begin -->",
              "<!-- performance-ctl-parts:end -->", table)
print("\nWritten into docs/DEVELOPING.md.")
EOF
