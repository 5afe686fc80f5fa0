#!/usr/bin/env bash
# schaltixctl's benchmark: "schaltixctl PORT on 1", the Linux program, against the virtual
# card with --wire (answers paced as at 19200 baud), beside bench/ctl_floor.cpp, which makes
# only the system calls of the same two exchanges, and bench/ctl_serial.py, the same exchanges
# written with pyserial; then schaltixctl.exe under Wine beside bench/ctl_floor_win.cpp, which
# makes only the Windows calls of them. Each program has a card of its own, so that each log
# holds one program's frames. Prints the figures and writes them into the schaltixctl table
# of docs/DEVELOPING.md's Benchmarks section.
#
#   bench/ctl.sh                                  # 6 rounds of 20 runs (5 under Wine) each
#   ROUNDS=10 RUNS=40 WINE_RUNS=10 bench/ctl.sh
#
# Short rounds, with the order of the programs turning from round to round, so that a change
# in the machine's load falls on all of them alike. Not part of the tests: the figures depend
# on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-6}
runs=${RUNS:-20}
wine_runs=${WINE_RUNS:-5}
warmup=3

scripts/install-deps.sh hyperfine python3 python3-serial wine wine64

cmake --preset native >/dev/null
cmake --build --preset native --target schaltixctl ctl-floor virtual-card
cmake --preset windows >/dev/null
cmake --build --preset windows --target schaltixctl ctl-floor

card=build/native/tools/virtual-card/virtual-card
ctl=build/native/src/schaltixctl
floor=build/native/bench/ctl-floor
# Debian's own Python, which python3-serial is installed for.
python=/usr/bin/python3
ctl_exe=build/windows/src/schaltixctl.exe
floor_exe=build/windows/bench/ctl-floor.exe
# The same Wine set-up as bench/run.sh's, kept in each so that either bench is one file to read.
# The loader itself rather than Debian's wrapper script, which only adds a shell to each run.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)

work=$(mktemp -d "${TMPDIR:-/tmp}/schaltixctl-bench.XXXXXX")
export WINEPREFIX="$work/prefix"
source scripts/wine-env.sh
unset DISPLAY
cards=()
finish() {
  for pid in "${cards[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -d "$WINEPREFIX" ] && { wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT

# start_card NAME [OPTION...]: a card of its own for one program; sets device[NAME] to its line.
declare -A device
start_card() {
  local name=$1
  shift
  "$card" --wire --ascii --log "$work/$name.log" "$@" >"$work/$name.out" 2>&1 &
  cards+=($!)
  for _ in $(seq 100); do
    if read -r first <"$work/$name.out" && [[ $first == "virtual card on "* ]]; then
      device[$name]=$(awk '{print $4}' <<<"$first" | tr -d ,)
      return
    fi
    sleep 0.05
  done
  echo "the virtual card for $name did not start:" >&2
  cat "$work/$name.out" >&2
  exit 1
}
start_card schaltixctl
start_card floor
start_card pyserial

declare -A command=(
  [schaltixctl]="$ctl ${device[schaltixctl]} on 1"
  [floor]="$floor ${device[floor]}"
  [pyserial]="$python bench/ctl_serial.py ${device[pyserial]}"
)
names=(schaltixctl floor pyserial)
for round in $(seq "$rounds"); do
  # Each program goes first, second and third in turn.
  shift_by=$(((round - 1) % 3))
  order=("${names[@]:shift_by}" "${names[@]:0:shift_by}")
  echo "Round $round of $rounds: ${order[*]}"
  args=()
  for name in "${order[@]}"; do args+=(-n "$name" "${command[$name]}"); done
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$work/on-$round.json" "${args[@]}"
done

echo "Preparing a Wine prefix in $WINEPREFIX ..."
# One server for the whole benchmark, started first so that it is the one that stays.
# Wine's processes keep the stderr they were started with: a file, never a pipe.
mkdir "$WINEPREFIX"
wineserver -p 2>>"$work/wine.log"
wineboot -i >>"$work/wine.log" 2>&1
start_card wine-schaltixctl --wine-com 5
start_card wine-floor --wine-com 6
for com in 5 6; do
  for _ in $(seq 100); do [ -L "$WINEPREFIX/dosdevices/com$com" ] && break; sleep 0.05; done
done
for round in $(seq "$rounds"); do
  order=(schaltixctl floor)
  [ $((round % 2)) -eq 0 ] && order=(floor schaltixctl)
  echo "Round $round of $rounds under Wine: ${order[*]}"
  declare -A wine_command=([schaltixctl]="$wine $ctl_exe COM5 on 1" [floor]="$wine $floor_exe COM6")
  hyperfine -N --warmup 2 --runs "$wine_runs" --export-json "$work/wine-$round.json" \
    -n "${order[0]}" "${wine_command[${order[0]}]}" -n "${order[1]}" "${wine_command[${order[1]}]}"
done

python3 bench/ctl_report.py --work "$work" --python "$python" --wine "$wine" --readme docs/DEVELOPING.md \
  --ctl-exe "$ctl_exe" --floor-exe "$floor_exe" \
  --command "ROUNDS=$rounds RUNS=$runs WINE_RUNS=$wine_runs bench/ctl.sh"
