#!/usr/bin/env bash
# Every test: the unit tests on the native and the sanitizer build, and the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in native asan windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
ctest --preset native
ctest --preset asan
