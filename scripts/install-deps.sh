#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing needs, and any further
# packages named as arguments; skips what is there. With --only, just the packages named.
#   scripts/install-deps.sh [--only] [PACKAGE...]
set -euo pipefail

packages=(
  cmake ninja-build g++ libgtest-dev g++-mingw-w64-x86-64  # the builds
  libfast-float-dev                                        # decimal texts to doubles
  libmosquitto-dev nlohmann-json3-dev libtomlplusplus-dev pkg-config  # schaltix-mqtt
  libssl-dev libsystemd-dev                                # its TLS causes, sd_notify
  mosquitto mosquitto-clients python3-paho-mqtt python3-serial openssl  # its tests and bench
  rabbitmq-server                                          # the second broker of its tests
  # schaltix-mqtt's ARM packages link Debian's own ARM libraries, installed beside ours
  libmosquitto-dev:arm64 libtomlplusplus-dev:arm64 libmosquitto-dev:armhf libtomlplusplus-dev:armhf
  libsystemd-dev:arm64 libsystemd-dev:armhf                # its sd_notify, for ARM
  libssl-dev:arm64 libssl-dev:armhf                        # the ARM builds of its TLS causes
  systemd                                                  # systemd-analyze, for the unit's check
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf            # the ARM packages
  g++-arm-linux-gnueabi                                    # the static ARMv6 (armel) programs
  bash-completion                                          # what loads the completion
  dpkg-dev file unzip lintian man-db icoutils git          # the packages and their check
  qemu-user-static busybox-static                          # the ARM and static programs' runs
  clang libclang-rt-14-dev                                 # the fuzz targets (libFuzzer)
  python3 wine wine64 fonts-wine strace                    # the end-to-end tests
  # what Wine's X11 driver loads to draw the message boxes
  libxrender1 libxrandr2 libxi6 libxcursor1 libxinerama1 libxcomposite1 libxfixes3
  xvfb xdotool imagemagick tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu  # the pictures
  chromium chromium-driver python3-selenium                # the web page's tests
  nginx                                                    # the HTTPS route in front of the page, in its test
)
# The web page's build takes MQTT.js with npm: Debian's, unless the machine has one already
# (a Node.js from elsewhere brings its own, which Debian's npm would fight with).
command -v npm >/dev/null 2>&1 || packages+=(npm)
only=no
if [ "${1:-}" = "--only" ]; then
  shift
  packages=()
  only=yes
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# OpenSSL's static libraries for the static ARMv6 bridge, unless only named packages are asked
# for: Debian 12's security archive builds no armel, so libssl-dev:armel (of the point release)
# cannot be installed beside the machine's newer libssl-dev; apt downloads its .deb, which is
# unpacked to a folder of its own that cmake/arm-linux-gnueabi.cmake names.
armel_openssl=/opt/schaltix/libssl-dev-armel
if [ "${only:-}" != yes ] && [ ! -f "$armel_openssl/usr/lib/arm-linux-gnueabi/libssl.a" ]; then
  dpkg --print-foreign-architectures | grep -qx armel || {
    $sudo dpkg --add-architecture armel
    $sudo apt-get update
  }
  download=$(mktemp -d)
  (cd "$download" && apt-get download libssl-dev:armel)
  $sudo mkdir -p "$(dirname "$armel_openssl")"
  $sudo rm -rf "$armel_openssl.new"
  $sudo dpkg-deb -x "$download"/libssl-dev_*_armel.deb "$armel_openssl.new"
  $sudo rm -rf "$armel_openssl"
  $sudo mv "$armel_openssl.new" "$armel_openssl"
  rm -rf "$download"
fi
[ ${#missing[@]} -eq 0 ] && exit 0

# Packages of another architecture come once dpkg knows it.
for package in "${missing[@]}"; do
  case $package in
    *:arm64 | *:armhf)
      arch=${package##*:}
      dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
      ;;
  esac
done
echo "Installing ${missing[*]} ..."
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
