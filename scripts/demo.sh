#!/usr/bin/env bash
# The main job on a Linux machine: builds schaltix.exe and runs `schaltix 3 1 9 COM2` under
# Wine against the virtual relay card, which draws its relays after every frame. With
# --linux, the Linux program does the same on the card's own device, without Wine.
# With --mqtt, schaltix-mqtt bridges the virtual ring to a private mosquitto on 127.0.0.1,
# and mosquitto_pub switches relay 3 of card 1: the relay picture and the topics are shown.
#   scripts/demo.sh [--linux] [command address data]     (default: 3 1 9, relays 4 and 1 on)
# With --web, the broker also serves the web page and MQTT over WebSockets on a loopback port:
# open the address it prints. It stays until Ctrl-C, or for SCHALTIX_DEMO_SECONDS (600).
#   scripts/demo.sh --mqtt
#   scripts/demo.sh --web
set -euo pipefail
cd "$(dirname "$0")/.."
linux=false
if [ "${1:-}" = "--linux" ]; then
  linux=true
  shift
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

if [ "${1:-}" = "--web" ]; then
  scripts/install-deps.sh --only cmake ninja-build g++ libfast-float-dev libmosquitto-dev \
    nlohmann-json3-dev libtomlplusplus-dev libssl-dev libsystemd-dev pkg-config mosquitto \
    mosquitto-clients
  command -v npm >/dev/null || scripts/install-deps.sh --only npm
  demo=$PWD/build/demo/web
  rm -rf "$demo" && mkdir -p "$demo"
  echo "Building the virtual card, schaltix-mqtt and the web page ..."
  cmake --preset deb-amd64 >/dev/null
  cmake --build --preset deb-amd64 --target virtual-card schaltix-mqtt schaltix_web
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null' EXIT
  # A broker of the demo's own: MQTT for the bridge on 127.0.0.1, and WebSockets with the
  # page's files for the browser. mosquitto binds a websockets listener to the interface
  # named in place of an address: "lo" keeps it on loopback.
  port=$(free_port)
  web=$(free_port)
  printf '%s\n' "listener $port 127.0.0.1" "listener $web lo" "protocol websockets" \
    "http_dir $PWD/build/deb-amd64/web/www" "allow_anonymous true" "persistence false" \
    "user $(id -un)" >"$demo/mosquitto.conf"
  mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
  pids+=($!)
  build/deb-amd64/tools/virtual-card/virtual-card --cards 3 --state 0x25 >"$demo/card.txt" &
  pids+=($!)
  until [ -s "$demo/card.txt" ]; do sleep 0.05; done
  device=$(head -n 1 "$demo/card.txt")
  device=${device#virtual card on }
  device=${device%%,*}
  until mosquitto_sub -p "$port" -t x -W 1 -C 1 >/dev/null 2>&1 || [ $? -eq 27 ]; do sleep 0.1; done
  # Names for the cards and relays, which the page shows.
  printf '%s\n' "port = \"$device\"" "broker = \"mqtt://127.0.0.1:$port\"" "id = \"demo\"" \
    "poll = 1" "[card.1]" "name = \"Greenhouse\"" \
    "relay = { 1 = \"Pump\", 2 = \"Fan\", 3 = \"Lamp\", 6 = \"Heater\" }" \
    "[card.2]" "name = \"Garage\"" "relay = { 1 = \"Door\", 2 = \"Light\" }" >"$demo/demo.toml"
  build/deb-amd64/src/schaltix-mqtt --config "$demo/demo.toml" 2>"$demo/bridge.log" &
  pids+=($!)
  until mosquitto_sub -p "$port" -t schaltix/demo/card3/relay8 -C 1 -W 1 >/dev/null 2>&1; do
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$demo/bridge.log" >&2; exit 1; }
  done
  seconds=${SCHALTIX_DEMO_SECONDS:-600}
  echo
  echo "The relays of a virtual ring of three cards, on the web page:"
  echo "    http://127.0.0.1:$web/"
  echo "(the virtual card's drawings: $demo/card.txt; the bridge's log: $demo/bridge.log)"
  echo "Ctrl-C ends the demo; it ends by itself after $seconds s."
  sleep "$seconds" &
  pids+=($!)
  wait "${pids[-1]}" || true
  exit 0
fi

if [ "${1:-}" = "--mqtt" ]; then
  scripts/install-deps.sh --only cmake ninja-build g++ libfast-float-dev libmosquitto-dev \
    nlohmann-json3-dev libtomlplusplus-dev libssl-dev libsystemd-dev pkg-config mosquitto \
    mosquitto-clients
  demo=$PWD/build/demo/mqtt
  rm -rf "$demo" && mkdir -p "$demo"
  echo "Building the virtual card and schaltix-mqtt ..."
  cmake --preset deb-amd64 >/dev/null
  cmake --build --preset deb-amd64 --target virtual-card schaltix-mqtt
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null' EXIT
  # A broker of the demo's own, on a free port of 127.0.0.1: never the machine's service.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
    "$port" "$(id -un)" >"$demo/mosquitto.conf"
  mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
  pids+=($!)
  build/deb-amd64/tools/virtual-card/virtual-card --cards 2 > >(tee "$demo/card.txt") &
  pids+=($!)
  until [ -s "$demo/card.txt" ]; do sleep 0.05; done
  device=$(head -n 1 "$demo/card.txt")
  device=${device#virtual card on }
  device=${device%%,*}
  until mosquitto_sub -p "$port" -t x -W 1 -C 1 >/dev/null 2>&1 || [ $? -eq 27 ]; do sleep 0.1; done
  mosquitto_sub -p "$port" -v -t 'schaltix/demo/#' -t 'homeassistant/device/schaltix_demo_c1/#' \
    >"$demo/topics.txt" &
  pids+=($!)
  echo "\$ schaltix-mqtt --broker mqtt://127.0.0.1:$port --id demo $device"
  build/deb-amd64/src/schaltix-mqtt --broker "mqtt://127.0.0.1:$port" --id demo "$device" \
    2>"$demo/bridge.log" &
  pids+=($!)
  until grep -q '^schaltix/demo/card2/relay8 ' "$demo/topics.txt" 2>/dev/null; do sleep 0.1; done
  echo "\$ mosquitto_pub -p $port -t schaltix/demo/card1/relay3/set -m ON"
  mosquitto_pub -p "$port" -q 1 -t schaltix/demo/card1/relay3/set -m ON
  until grep -q '^schaltix/demo/card1/relay3 ON' "$demo/topics.txt"; do sleep 0.1; done
  echo
  echo "What a subscriber saw (schaltix/demo/# and one discovery config):"
  cut -c1-150 "$demo/topics.txt"
  echo
  echo "schaltix-mqtt said:"
  cat "$demo/bridge.log"
  exit 0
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
