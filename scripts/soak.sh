#!/usr/bin/env bash
# A soak of schaltix-mqtt against its own mosquitto and virtual card: random commands from
# several clients while the broker, the line, the card's power and the bridge itself are
# made to fail; the card's log is checked afterwards. Not part of scripts/test.sh: it takes
# its time (10 minutes unless told).
#   scripts/soak.sh [SECONDS] [--seed N]   (BUILD=build/asan scripts/soak.sh: the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
build=${BUILD:-build/native}
preset=$(basename "$build")
if [ ! -x "$build/src/schaltix-mqtt" ] || [ ! -x "$build/tools/virtual-card/virtual-card" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target schaltix-mqtt virtual-card
fi
python=python3
python3 -c "import paho.mqtt.client" 2>/dev/null || python=/usr/bin/python3
exec "$python" -u tests/soak/soak.py --seconds "$seconds" --program "$build/src/schaltix-mqtt" \
  --card "$build/tools/virtual-card/virtual-card" --work "$build/soak" "$@"
