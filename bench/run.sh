#!/usr/bin/env bash
# The benchmark: schaltix.exe against bench/floor.cpp, a program that makes only the Windows
# calls and waits that a run needs, both under Wine against the virtual relay card, once with
# a card that answers and once with a silent one. Prints the figures and writes them into the
# Benchmarks section of docs/DEVELOPING.md.
#
#   bench/run.sh                     # 6 rounds of 10 runs per program and card
#   ROUNDS=10 RUNS=20 bench/run.sh   # more runs, steadier medians
#
# Short rounds, with the program that goes first changing from round to round, so that a
# change in the machine's load over the minutes of the run falls on both programs alike.
# Not part of the tests: the figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-6}
runs=${RUNS:-10}
warmup=2

scripts/install-deps.sh wine wine64 hyperfine python3

cmake --preset native >/dev/null
cmake --build --preset native --target virtual-card
cmake --preset windows >/dev/null
cmake --build --preset windows

card=build/native/tools/virtual-card/virtual-card
schaltix=build/windows/src/schaltix.exe
floor=build/windows/bench/floor.exe
# The loader itself rather than Debian's wrapper script, which only adds a shell to each run.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)

work=$(mktemp -d "${TMPDIR:-/tmp}/schaltix-bench.XXXXXX")
export WINEPREFIX="$work/prefix"
source scripts/wine-env.sh
# Without a display, user32 loads without connecting to one, for both programs alike.
unset DISPLAY

cards=()
finish() {
  for pid in "${cards[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

echo "Preparing a Wine prefix in $WINEPREFIX ..."
# One server for the whole benchmark, started first so that it is the one that stays.
# Wine's processes keep the stderr they were started with: a file, never a pipe.
mkdir "$WINEPREFIX"
wineserver -p 2>>"$work/wine.log"
wineboot -i >>"$work/wine.log" 2>&1

# COM5 and COM6 answer, one for each program so that each log holds one program's frames;
# COM7 stays silent.
start_card() {
  local com=$1
  shift
  "$card" --wine-com "$com" --log "$work/com$com.log" "$@" >/dev/null 2>>"$work/cards.err" &
  cards+=($!)
  for _ in $(seq 100); do
    [ -L "$WINEPREFIX/dosdevices/com$com" ] && return
    sleep 0.05
  done
  echo "the virtual card on COM$com did not start:" >&2
  cat "$work/cards.err" >&2
  exit 1
}
start_card 5
start_card 6
start_card 7 --silent

# measure JSON SCHALTIX_COM FLOOR_COM FIRST SECOND [OPTION]: one hyperfine run of both.
measure() {
  local json=$1 first=$4 second=$5
  local -A command=([schaltix]="$wine $schaltix 3 1 9 COM$2" [floor]="$wine $floor COM$3")
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$json" ${6:+"$6"} \
    -n "$first" "${command[$first]}" -n "$second" "${command[$second]}"
}

# Against the silent card schaltix ends with status 3, which hyperfine would take for a failed
# run; that it is 3, and not something else, is checked once here.
set +e
$wine "$schaltix" 3 1 9 COM7
status=$?
set -e
if [ "$status" -ne 3 ]; then
  echo "schaltix against the silent card: exit status $status, not 3" >&2
  exit 1
fi

for round in $(seq "$rounds"); do
  order=(schaltix floor)
  [ $((round % 2)) -eq 0 ] && order=(floor schaltix)
  echo "Round $round of $rounds: answering card"
  measure "$work/answering-$round.json" 5 6 "${order[@]}"
  echo "Round $round of $rounds: silent card"
  measure "$work/silent-$round.json" 7 7 "${order[@]}" --ignore-failure
done

python3 bench/report.py --work "$work" --schaltix "$schaltix" --floor "$floor" \
  --command "ROUNDS=$rounds RUNS=$runs bench/run.sh" --wine "$wine" --readme docs/DEVELOPING.md
