#!/usr/bin/env bash
# Every test: the unit tests on the native and the sanitizer build, the end-to-end tests of
# schaltix.exe under Wine and of the Linux program against the virtual card (with pictures of
# schaltix.exe's message boxes in build/native/tests/e2e/screenshots/), every package, made
# twice, with the programs in them (tests/packages/check.sh), and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The Windows build comes first: the native build's end-to-end tests run its schaltix.exe.
for preset in windows native asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
# Most end-to-end cases spend their time waiting on the line, so they run side by side.
ctest --preset native -j 4
ctest --preset asan -j 4

# The .debs, the tarballs and the .zip, made as README says, what they hold, and the programs
# in them.
tests/packages/check.sh

fuzz/run.sh 30
