#!/usr/bin/env bash
# The main job on a Linux machine: builds schaltix.exe and runs `schaltix 3 1 9 COM2` under
# Wine against the virtual relay card, which draws its relays after every frame. With
# --linux, the Linux program does the same on the card's own device, without Wine.
#   scripts/demo.sh [--linux] [command address data]     (default: 3 1 9, relays 4 and 1 on)
set -euo pipefail
cd "$(dirname "$0")/.."
linux=false
if [ "${1:-}" = "--linux" ]; then
  linux=true
  shift
fi
command=${1:-3} address=${2:-1} data=${3:-9} port=2

# Just what the demo needs: no tests, so neither GoogleTest nor Python.
if $linux; then
  scripts/install-deps.sh --only cmake ninja-build g++ libfast-float-dev
else
  scripts/install-deps.sh --only cmake ninja-build g++ g++-mingw-w64-x86-64 libfast-float-dev wine wine64
fi
mkdir -p build/demo
rm -f build/demo/card.txt
echo "Building the virtual card and the Linux program ..."
cmake --preset deb-amd64 >/dev/null
cmake --build --preset deb-amd64 --target virtual-card schaltix

if $linux; then
  # The card shows its drawings here and names its device on its first line.
  build/deb-amd64/tools/virtual-card/virtual-card > >(tee build/demo/card.txt) &
  card=$!
  trap 'kill $card 2>/dev/null || true' EXIT
  until [ -s build/demo/card.txt ]; do
    kill -0 $card 2>/dev/null || { echo "The virtual card did not start." >&2; exit 1; }
    sleep 0.05
  done
  device=$(head -n 1 build/demo/card.txt)
  device=${device#virtual card on }
  device=${device%%,*}
  echo "\$ schaltix $command $address $data $device"
  set +e
  build/deb-amd64/src/schaltix "$command" "$address" "$data" "$device"
  status=$?
  set -e
  sleep 0.2  # the card's last drawing
  echo "schaltix ended with exit status $status"
  exit "$status"
fi

echo "Building schaltix.exe ..."
cmake --preset windows >/dev/null
cmake --build --preset windows --target schaltix

# A Wine prefix of its own, never ~/.wine.
export WINEPREFIX="$PWD/build/demo/wine"
source scripts/wine-env.sh
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  echo "Creating a Wine prefix in $WINEPREFIX ..."
  wineboot -i >build/demo/wine.log 2>&1
fi
wineserver -w
wineserver -p >>build/demo/wine.log 2>&1

build/deb-amd64/tools/virtual-card/virtual-card --wine-com "$port" &
card=$!
trap 'kill $card 2>/dev/null; wineserver -k 2>/dev/null || true' EXIT
until [ -L "$WINEPREFIX/dosdevices/com$port" ]; do sleep 0.05; done

echo "\$ schaltix $command $address $data COM$port"
set +e
wine build/windows/src/schaltix.exe "$command" "$address" "$data" "COM$port" 2>>build/demo/wine.log
status=$?
set -e
sleep 0.2  # the card's last drawing
echo "schaltix ended with exit status $status"
exit "$status"
