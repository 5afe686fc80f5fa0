#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS; any crash or broken property fails.
# Inputs found along the way stay under build/fuzz/, the committed seeds are only read.
set -euo pipefail

seconds="${1:?usage: fuzz/run.sh SECONDS}"
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in device_spec_fuzz to_integer_fuzz ctl_arguments_fuzz bridge_commands_fuzz \
  bridge_state_fuzz local_protocol_fuzz; do
  found="build/fuzz/found/$target"
  mkdir -p "$found"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build/fuzz/$target-")
  dict="fuzz/${target%_fuzz}.dict"
  [[ -f "$dict" ]] && options+=(-dict="$dict")
  echo "== $target for ${seconds}s"
  "build/fuzz/fuzz/$target" "${options[@]}" "$found" "fuzz/corpus/$target" 2>"build/fuzz/$target.log" ||
    { tail -n 40 "build/fuzz/$target.log"; echo "$target failed" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/$target.log"
done
