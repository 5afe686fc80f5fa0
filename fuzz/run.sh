#!/usr/bin/env bash
# Builds the fuzz targets and runs them all at once, each for SECONDS; any crash or broken
# property fails. Inputs found along the way stay under build/fuzz/, the committed seeds are
# only read.
set -euo pipefail

seconds="${1:?usage: fuzz/run.sh SECONDS}"
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=(device_spec_fuzz to_integer_fuzz ctl_arguments_fuzz bridge_commands_fuzz
  bridge_state_fuzz bridge_rules_fuzz local_protocol_fuzz card_machine_fuzz)
declare -A runs
for target in "${targets[@]}"; do
  found="build/fuzz/found/$target"
  mkdir -p "$found"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build/fuzz/$target-")
  dict="fuzz/${target%_fuzz}.dict"
  [[ -f "$dict" ]] && options+=(-dict="$dict")
  "build/fuzz/fuzz/$target" "${options[@]}" "$found" "fuzz/corpus/$target" \
    >/dev/null 2>"build/fuzz/$target.log" &
  runs[$target]=$!
done
echo "== ${#targets[@]} targets for ${seconds}s each, at once"

failed=0
for target in "${targets[@]}"; do
  if wait "${runs[$target]}"; then
    echo "== $target: $(grep -E '^Done' "build/fuzz/$target.log")"
  else
    tail -n 40 "build/fuzz/$target.log"
    echo "$target failed" >&2
    failed=1
  fi
done
exit "$failed"
