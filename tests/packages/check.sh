#!/usr/bin/env bash
# Makes every package with its workflow preset, as README says, and checks them:
# - the .debs for amd64, arm64 and armhf: lintian --pedantic finds no error and no warning;
#   their fields, files, hardening; man schaltix once the amd64 one is installed;
#   and Recommends; README's install block, run as written, and the manual pages it installs;
# - the static tarballs for x86-64, aarch64 and ARMv6 (armel): what they hold, that nothing is
#   loaded, the ARMv6 one for that machine; README's blocks that unpack this machine's one and
#   start its bridge; each one's schaltix-mqtt within 6 MiB, against a mosquitto and the card
#   (tests/packages/static_bridge.py), under qemu-user for ARM, also in a root without glibc;
# - the .zip: the .exe files, the plain-text README.txt (CRLF) and LICENSE, the SHA-256 beside
#   it, the programs' version information and manifests;
# - every Linux program in them passes the end-to-end table against the virtual card, those
#   of the ARM machines under qemu-user (the ARMv6 one on an emulated ARM1176, the Pi Zero's
#   processor), the static ones also in a root without glibc;
# - the bash completion in the .deb passes the completion's table;
# - the same packages again, from a copy of the tree in another folder, later and under
#   umask 077, in another time zone: byte for byte the same.
# Every check runs; the last line counts them.
set -uo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C
source=$PWD

version=$(sed -n 's/^project(schaltix VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
workflows=(deb deb-arm64 deb-armhf tar-x86_64 tar-aarch64 tar-armv6l zip)
debs=(amd64 arm64 armhf)
tarballs=(x86_64 aarch64 armv6l)
packages=()
for arch in "${debs[@]}"; do packages+=("schaltix_${version}_$arch.deb"); done
# schaltix-mqtt beside it; on the ARM machines once their libraries are installed beside ours.
mqtt_debs=(amd64)
for arch in arm64 armhf; do
  dpkg-query -W -f='${Status}\n' "libmosquitto-dev:$arch" "libsystemd-dev:$arch" 2>/dev/null |
    grep -c 'ok installed' | grep -qx 2 && mqtt_debs+=("$arch")
done
for arch in "${mqtt_debs[@]}"; do packages+=("schaltix-mqtt_${version}_$arch.deb"); done
for arch in "${tarballs[@]}"; do
  packages+=("schaltix-$version-linux-$arch.tar.gz" "schaltix-$version-linux-$arch.tar.gz.sha256")
done
packages+=("schaltix-$version-win64.zip" "schaltix-$version-win64.zip.sha256")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
# check NAME ACTUAL EXPECTED
check() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
    echo "ok      $1"
  else
    failed=$((failed + 1))
    printf 'FAILED  %s\n--- expected\n%s\n--- actual\n%s\n---\n' "$1" "$3" "$2"
  fi
}

# build TREE: every package, made in TREE/build/packages, with the time each took.
build() {
  local tree=$1 preset start
  rm -rf "$tree/build/packages"
  for preset in "${workflows[@]}"; do
    start=$SECONDS
    if ! (cd "$tree" && cmake --workflow --preset "$preset" >"$work/$preset.log" 2>&1); then
      echo "cmake --workflow --preset $preset failed in $tree:"
      tail -n 30 "$work/$preset.log"
      return 1
    fi
    echo "made    $preset in $tree ($((SECONDS - start)) s)"
  done
}

echo "== the packages, with the workflow presets"
build "$source" || exit 1
out=build/packages
for package in "${packages[@]}"; do
  [ -f "$out/$package" ] || { echo "No $out/$package"; exit 1; }
done
# The programs there are: schaltix, and the others that the build makes.
mapfile -t programs < <(xargs -n 1 basename < build/deb-amd64/programs.txt)
echo "programs: ${programs[*]}"

# The package that installed a library the program loads (Debian lists some under /lib,
# others under the /usr they are linked to).
owner() {
  { dpkg -S "$1" 2>/dev/null || dpkg -S "$(realpath "$1")"; } | head -n 1 | cut -d: -f1
}

# hardened NAME PROGRAM [static|static-fixed]: what dpkg-buildflags' hardening leaves in a
# program; static-fixed is a static program at a fixed address, where the C library has no
# start file for a position-independent one (Debian's armel).
hardened() {
  local headers dynamic
  headers=$(readelf --file-header --program-headers --wide "$2")
  dynamic=$(readelf --dynamic "$2")
  if [ "${3:-}" = static-fixed ]; then
    check "$1: at a fixed address (no static-pie for this C library)" \
      "$(grep -c 'Type: *EXEC' <<<"$headers")" 1
  else
    check "$1: position-independent" "$(grep -c 'Type: *DYN' <<<"$headers")" 1
  fi
  check "$1: RELRO" "$(grep -c GNU_RELRO <<<"$headers")" 1
  if [ "${3:-}" = static-fixed ]; then
    check "$1: nothing to bind at start (no dynamic section)" "$(grep -c 'FLAGS' <<<"$dynamic")" 0
  else
    check "$1: bound at start (BIND_NOW)" "$(grep -cE 'FLAGS_1.* NOW' <<<"$dynamic")" 1
  fi
  if [ -z "${3:-}" ]; then
    check "$1: stack protector" "$(nm -D "$2" | grep -c ' __stack_chk_fail@')" 1
    check "$1: fortified calls" "$(nm -D "$2" | grep -cE ' __[a-z_]+_chk@' | sed 's/^[1-9][0-9]*$/some/')" \
      some
  fi
}

# The schaltix programs that the end-to-end table runs on, as "program|machine[|bare]" lines.
linux_programs=()
# The tarballs' schaltix-mqtt, the same way, for their run against a broker and the card.
static_bridges=()
# emulator MACHINE: how a program of that machine runs here, with the libraries it loads.
emulator() {
  case $1 in
    arm64) echo "qemu-aarch64-static -L /usr/aarch64-linux-gnu" ;;
    aarch64) echo "qemu-aarch64-static" ;;  # a static program loads nothing
    armhf) echo "qemu-arm-static -L /usr/arm-linux-gnueabihf" ;;
    armv6l) echo "qemu-arm-static -cpu arm1176" ;;  # a Pi Zero's and Pi 1's processor
  esac
}

for arch in "${debs[@]}"; do
  deb=$out/schaltix_${version}_$arch.deb
  echo "== $deb"
  field() { dpkg-deb --field "$deb" "$1" 2>&1; }
  lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
  sed -e '/running with root privileges/d' -e 's/^/        lintian: /' "$work/lintian.txt"
  check "lintian --pedantic: no error, no warning" \
    "$(grep -E '^[EW]: ' "$work/lintian.txt")" ""
  check "Package" "$(field Package)" "schaltix"
  check "Version" "$(field Version)" "$version"
  check "Architecture" "$(field Architecture)" "$arch"
  check "Maintainer is a name and an address" \
    "$(field Maintainer | grep -cE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$')" 1
  check "Section" "$(field Section)" "electronics"
  check "Description: a synopsis, then a longer text" \
    "$(field Description | sed -n '1s/^switches the relays .*/synopsis/p; 2s/^ Schaltix .*/text/p')" \
    $'synopsis\ntext'
  check "Recommends: bash-completion, which loads the completion" "$(field Recommends)" \
    "$([[ " ${programs[*]} " == *" schaltixctl "* ]] && echo bash-completion)"
  if [ "$arch" = amd64 ]; then
    check "README names the C library that Depends asks for" \
      "$(grep -o '`schaltix` asks for `libc6 (>= [0-9.]*)' README.md | grep -o 'libc6.*')" \
      "$(field Depends | tr ',' '\n' | grep -o 'libc6 (>= [0-9.]*)')"
  fi
  check "Depends: libc6, libgcc-s1, libstdc++6, no cross packages" \
    "$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')" \
    "libc6 libgcc-s1 libstdc++6 "

  # Owner, mode and path of every entry; sizes and times vary.
  expected="\
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/"
  for program in "${programs[@]}"; do
    expected+=$'\n'"-rwxr-xr-x root/root ./usr/bin/$program"
  done
  expected+=$'\n'"drwxr-xr-x root/root ./usr/share/"
  if [[ " ${programs[*]} " == *" schaltixctl "* ]]; then
    expected+="
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/schaltixctl"
  fi
  expected+="
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/schaltix/
-rw-r--r-- root/root ./usr/share/doc/schaltix/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/schaltix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/schaltix/copyright
drwxr-xr-x root/root ./usr/share/doc/schaltix/examples/
-rw-r--r-- root/root ./usr/share/doc/schaltix/examples/60-relaycard.rules
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/"
  for page in packaging/man/*.1; do
    expected+=$'\n'"-rw-r--r-- root/root ./usr/share/man/man1/$(basename "$page").gz"
  done
  check "contents" "$(dpkg-deb --contents "$deb" 2>&1 | awk '{print $1, $2, $6}' | sort -k 3)" \
    "$(sort -k 3 <<<"$expected")"

  root=$work/deb-$arch
  dpkg-deb --extract "$deb" "$root"
  doc=$root/usr/share/doc/schaltix
  check "README.md.gz is the README" "$(zcat "$doc/README.md.gz" | cmp - README.md 2>&1)" ""
  check "changelog.gz starts with this version" "$(zcat "$doc/changelog.gz" | head -n 1)" \
    "schaltix ($version) unstable; urgency=medium"
  check "copyright is machine-readable, MIT (Expat)" \
    "$(sed -n '1p; /^License: /p' "$doc/copyright" | sort -u)" \
    $'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nLicense: Expat'
  check "copyright holds the licence's text" \
    "$(grep -c 'Permission is hereby granted, free of charge' "$doc/copyright")" 1
  for page in packaging/man/*.1; do
    check "$(basename "$page").gz is the manual page" \
      "$(zcat "$root/usr/share/man/man1/$(basename "$page").gz" | cmp - "$page" 2>&1)" ""
  done
  for program in "${programs[@]}"; do
    check "$program is stripped" \
      "$(readelf --section-headers "$root/usr/bin/$program" | grep -cE '\.symtab|\.debug')" 0
    hardened "$program" "$root/usr/bin/$program"
    [ "$program" = schaltix ] && linux_programs+=("$root/usr/bin/$program|$arch")
  done
  check "a program for $arch" "$(file -b "$root/usr/bin/schaltix" | cut -d, -f2 | sed 's/^ //')" \
    "$(case $arch in amd64) echo x86-64 ;; arm64) echo 'ARM aarch64' ;; armhf) echo ARM ;; esac)"
done

program=$work/deb-amd64/usr/bin/schaltix
# Every library the program loads comes from a package that Depends names, with a version.
depends=$(dpkg-deb --field "$out/schaltix_${version}_amd64.deb" Depends)
for library in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
  path=$(ldd "$program" | awk -v name="$library" '$1 == name {print $3}')
  package=$(owner "$path")
  check "Depends names $package (>= ...) for $library" \
    "$(tr ',' '\n' <<<"$depends" | awk -v p="$package (>= " '{ sub(/^ +/, "") }
      index($0, p) == 1 && /\)$/' | wc -l)" 1
done
"$program" >"$work/out" 2>"$work/err"
check "no arguments: exit status 2" "$?" 2
check "no arguments: nothing on stdout" "$(cat "$work/out")" ""
check "no arguments: the usage text on stderr" \
  "$(grep -c '^ Schaltix <Kommando> <Kartenadresse> <Daten> <ComPort>$' "$work/err")" 1
"$program" 3 1 9 "$work/absent" >"$work/out" 2>"$work/err"
check "absent port: exit status 1" "$?" 1
check "absent port: the message and its cause on stderr, in UTF-8" "$(od -An -c "$work/err")" \
  "$(printf '       Fehler beim \xc3\x96ffnen der seriellen Schnittstelle:   %s\n       Grund: Dieses Ger\xc3\xa4t gibt es nicht.\n' "$work/absent" |
    od -An -c)"
# The table is schaltix's; of the others, that they start and carry the package's version.
for program in "${programs[@]}"; do
  if [ "$program" != schaltix ]; then
    "$work/deb-amd64/usr/bin/$program" --version >"$work/out" 2>&1
    check "$program --version: the package's version" "$?|$(cat "$work/out")" "0|$program $version"
  fi
done
# An installed package of every earlier release is upgraded by this one.
for earlier in $(sed -n '1!s/^schaltix (\([^)]*\)) .*/\1/p' packaging/changelog); do
  check "$version sorts after $earlier for dpkg" \
    "$(dpkg --compare-versions "$version" gt "$earlier" && echo after)" after
done

for arch in "${mqtt_debs[@]}"; do
  deb=$out/schaltix-mqtt_${version}_$arch.deb
  echo "== $deb"
  field() { dpkg-deb --field "$deb" "$1" 2>&1; }
  lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
  sed -e '/running with root privileges/d' -e 's/^/        lintian: /' "$work/lintian.txt"
  check "lintian --pedantic: no error, no warning" \
    "$(grep -E '^[EW]: ' "$work/lintian.txt")" ""
  check "Package" "$(field Package)" "schaltix-mqtt"
  check "Version" "$(field Version)" "$version"
  check "Architecture" "$(field Architecture)" "$arch"
  check "Section" "$(field Section)" "electronics"
  check "Description: its own synopsis, then a longer text" \
    "$(field Description | sed -n '1s/^relay cards on a serial ring.*/synopsis/p; 2s/^ schaltix-mqtt .*/text/p')" \
    $'synopsis\ntext'
  check "Depends: the C and C++ libraries, libmosquitto, OpenSSL, libsystemd and toml++, no cross packages" \
    "$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')" \
    "libc6 libgcc-s1 libmosquitto1 libssl3 libstdc++6 libsystemd0 libtomlplusplus3 "
  if [ "$arch" = amd64 ]; then
    check "README names the C library that Depends asks for" \
      "$(grep -o '`schaltix-mqtt` for `libc6 (>= [0-9.]*)' README.md | grep -o 'libc6.*')" \
      "$(field Depends | tr ',' '\n' | grep -o 'libc6 (>= [0-9.]*)')"
  fi
  check "Suggests" "$(field Suggests)" "mosquitto"
  check "the example config is a conffile" \
    "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" "/etc/schaltix/example.toml"
  check "the files" "$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')" "\
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/schaltix/
-rw-r--r-- root/root ./etc/schaltix/example.toml
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/schaltix-mqtt@.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/schaltix-mqtt
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/schaltix-mqtt/
-rw-r--r-- root/root ./usr/share/doc/schaltix-mqtt/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/schaltix-mqtt/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/schaltix-mqtt.1.gz
drwxr-xr-x root/root ./usr/share/schaltix-mqtt/
drwxr-xr-x root/root ./usr/share/schaltix-mqtt/www/
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/app.js
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/icon-192.png
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/icon-512.png
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/icon.svg
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/index.html
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/manifest.webmanifest
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/model.js
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/mqtt.js-LICENSE.md
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/mqtt.min.js
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/schaltix.css
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/topics.js
-rw-r--r-- root/root ./usr/share/schaltix-mqtt/www/view.js"
  root=$work/mqtt-$arch
  rm -rf "$root" && dpkg-deb -x "$deb" "$root"
  # The page as built, and MQTT.js's bundle and license at the version the lockfile pins.
  www=$root/usr/share/schaltix-mqtt/www
  check "the web page is the built one" \
    "$(for f in app.js view.js model.js topics.js schaltix.css icon.svg icon-192.png icon-512.png \
                manifest.webmanifest; do
         cmp "$www/$f" "web/src/$f" 2>&1; done
       sed "s/@SCHALTIX_VERSION@/$version/" web/src/index.html | cmp - "$www/index.html" 2>&1)" ""
  pinned=$(sed -n '/"node_modules\/mqtt": {/,/}/s/.*"version": "\(.*\)".*/\1/p' web/package-lock.json)
  check "MQTT.js's bundle is the pinned $pinned, its license beside it" \
    "$(grep -q "\"$pinned\"" "$www/mqtt.min.js" && echo bundle;
       head -n 1 "$www/mqtt.js-LICENSE.md")" "bundle
The MIT License (MIT)"
  check "schaltix-mqtt is stripped" \
    "$(readelf --section-headers "$root/usr/bin/schaltix-mqtt" | grep -cE '\.symtab|\.debug')" 0
  hardened schaltix-mqtt "$root/usr/bin/schaltix-mqtt"
  check "schaltix-mqtt.1.gz is the manual page" \
    "$(zcat "$root/usr/share/man/man1/schaltix-mqtt.1.gz" | cmp - packaging/mqtt/schaltix-mqtt.1 2>&1)" ""
  check "the manual page: no warning from man" \
    "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l packaging/mqtt/schaltix-mqtt.1 2>&1 >/dev/null)" ""
  unit=$root/lib/systemd/system/schaltix-mqtt@.service
  check "the service reads /etc/schaltix/NAME.toml" \
    "$(grep -c '^ExecStart=/usr/bin/schaltix-mqtt --config /etc/schaltix/%i.toml$' "$unit")" 1
  check "the service's sandbox" \
    "$(grep -E '^(DynamicUser|SupplementaryGroups|DevicePolicy|DeviceAllow|UMask|ProtectSystem|RestrictAddressFamilies|SystemCallFilter|SystemCallErrorNumber)=' "$unit" | tr '\n' '|')" \
    "DynamicUser=yes|SupplementaryGroups=dialout|DevicePolicy=closed|DeviceAllow=char-ttyS rw|DeviceAllow=char-ttyUSB rw|DeviceAllow=char-ttyACM rw|DeviceAllow=char-ttyAMA rw|UMask=0077|ProtectSystem=strict|RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX|SystemCallFilter=@system-service|SystemCallFilter=~@privileged @resources|SystemCallErrorNumber=EPERM|"
  # The device groups are looked up when the unit starts: the drivers that make them are loaded
  # first.
  check "the service loads the USB serial drivers before it starts" \
    "$(grep -E '^(Wants|After)=modprobe@' "$unit" | tr '\n' '|')" \
    "Wants=modprobe@usbserial.service modprobe@cdc_acm.service|After=modprobe@usbserial.service modprobe@cdc_acm.service|"
  check "the service: notify, watchdog, no restart of a bad config, after a local broker" \
    "$(grep -E '^(Type|NotifyAccess|WatchdogSec|Restart|RestartPreventExitStatus)=|^After=mosquitto' "$unit" | tr '\n' '|')" \
    "After=mosquitto.service rabbitmq-server.service|Type=notify|NotifyAccess=main|WatchdogSec=30s|Restart=on-failure|RestartPreventExitStatus=2|"
  # Without /etc/schaltix/NAME.password the credential is one empty line, which the bridge
  # takes as no password.
  check "the service's password: the file, or no password" \
    "$(grep -E '^(LoadCredential|SetCredential)=' "$unit" | tr '\n' '|')" \
    'LoadCredential=password:/etc/schaltix/%i.password|SetCredential=password:\n|'

  # The maintainer scripts: in the package, executable, those of packaging/mqtt, and the calls
  # they make, run as dpkg runs them with the systemd tools as stubs.
  control=$work/mqtt-control-$arch
  rm -rf "$control" && dpkg-deb --control "$deb" "$control"
  check "the maintainer scripts, executable" \
    "$(cd "$control" && stat -c '%A %n' postinst prerm postrm 2>&1 | tr '\n' '|')" \
    "-rwxr-xr-x postinst|-rwxr-xr-x prerm|-rwxr-xr-x postrm|"
  for script in postinst prerm postrm; do
    check "$script is packaging/mqtt/$script" "$(cmp "$control/$script" "packaging/mqtt/$script" 2>&1)" ""
  done
  if [ "$arch" = amd64 ]; then
    links_all="default.target.wants/schaltix-mqtt@lab.service multi-user.target.wants/other@bench1.service multi-user.target.wants/schaltix-mqtt@bench1.service "
    links_left="multi-user.target.wants/other@bench1.service "
    check "the maintainer scripts, no systemd running: the template unmasked, the bridges disabled on remove, masked, purged" \
      "$(tests/packages/maintainer_scripts.sh "$control" offline 2>&1)" "\
postinst configure -> 0
  deb-systemd-helper unmask schaltix-mqtt@.service
  links: $links_all
prerm upgrade 2013.08.18 -> 0
  links: $links_all
postinst configure 2013.08.17 -> 0
  deb-systemd-helper unmask schaltix-mqtt@.service
  links: $links_all
prerm remove -> 0
  links: $links_left
postrm remove -> 0
  deb-systemd-helper mask schaltix-mqtt@.service
  links: $links_left
postrm purge -> 0
  deb-systemd-helper purge schaltix-mqtt@.service
  deb-systemd-helper unmask schaltix-mqtt@.service
  links: $links_left"
    check "the maintainer scripts, systemd running: also every bridge stopped on remove, restarted after an upgrade" \
      "$(tests/packages/maintainer_scripts.sh "$control" running 2>&1)" "\
postinst configure -> 0
  deb-systemd-helper unmask schaltix-mqtt@.service
  systemctl --system daemon-reload
  links: $links_all
prerm upgrade 2013.08.18 -> 0
  links: $links_all
postinst configure 2013.08.17 -> 0
  deb-systemd-helper unmask schaltix-mqtt@.service
  systemctl --system daemon-reload
  deb-systemd-invoke try-restart schaltix-mqtt@*.service
  links: $links_all
prerm remove -> 0
  deb-systemd-invoke stop schaltix-mqtt@*.service
  links: $links_left
postrm remove -> 0
  systemctl --system daemon-reload
  deb-systemd-helper mask schaltix-mqtt@.service
  links: $links_left
postrm purge -> 0
  deb-systemd-helper purge schaltix-mqtt@.service
  deb-systemd-helper unmask schaltix-mqtt@.service
  links: $links_left"
  fi
  if [ "$arch" = amd64 ]; then
    # The unit as systemd reads it; the program is not installed here.
    check "systemd-analyze verify: no complaint about the unit" \
      "$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'is not executable')" ""
    # systemd's own score of the sandbox, 0 (closed) to 10; 3.4 before the system call filter.
    exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    echo "        systemd-analyze security: exposure $exposure"
    check "systemd-analyze security: exposure 2.0 at most" \
      "$(awk -v e="$exposure" 'BEGIN { print (e != "" && e + 0 <= 2.0) ? "yes" : "no: " e }')" yes
    "$root/usr/bin/schaltix-mqtt" --version >"$work/out" 2>&1
    check "schaltix-mqtt --version" "$?|$(cat "$work/out")" "0|schaltix-mqtt $version"
    "$root/usr/bin/schaltix-mqtt" --config "$root/etc/schaltix/example.toml" --bogus \
      >"$work/out" 2>&1
    check "schaltix-mqtt: a bad option is exit status 2" "$?" 2
  fi
done

card=build/deb-amd64/tools/virtual-card/virtual-card
# readme_block NAME: README's block NAME, run as written from the repository's root against
# the virtual card (tests/docs/readme_blocks.py), its work in $work/readme-NAME.
readme_block() {
  python3 tests/docs/readme_blocks.py run "$1" --card "$card" --work "$work/readme-$1" \
    --root "$source" >"$work/readme.txt" 2>&1
  local status=$?
  grep -v '^    ' "$work/readme.txt" | sed 's/^/        /'
  check "README's $1 block, run as written" "$status" 0
}

echo "== schaltix-mqtt's guide, installing it"
# The package its install command names, from the repository's root, is the one made here.
named=$(for word in $(python3 tests/docs/readme_blocks.py show mqtt-install); do
  case $word in ./build/packages/*) echo "$word" ;; esac
done)
check "docs/schaltix-mqtt.md's apt install names the amd64 package made" "$named" \
  "./$out/schaltix-mqtt_${version}_amd64.deb"

echo "== man schaltix, with the amd64 .deb installed"
# Installed as README says, and taken away again, when this machine lets it (root, and the
# package not installed already); otherwise man reads the unpacked package's pages.
deb=$out/schaltix_${version}_amd64.deb
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' schaltix 2>/dev/null | grep -q installed; then
  if grep -rqs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
    echo "        (dpkg on this machine leaves out manual pages: /etc/dpkg/dpkg.cfg.d/)"
  fi
  # apt install, schaltix 3 1 9 /dev/ttyUSB0 and man schaltix, whose page it keeps.
  readme_block deb
  check "apt install put schaltix on PATH" "$(command -v schaltix)" /usr/bin/schaltix
  cp "$work/readme-deb/man.txt" "$work/man.txt"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y --purge -o DPkg::Lock::Timeout=300 schaltix \
    >>"$work/apt.log" 2>&1
  check "apt remove schaltix" "$? $(command -v schaltix)" "0 "
else
  MANWIDTH=80 man --manpath="$work/deb-amd64/usr/share/man" schaltix >"$work/man.txt" 2>&1
  check "man schaltix (from the unpacked package): exit status 0" "$?" 0
fi
check "man schaltix: the name and the sections" \
  "$(grep -E '^( +schaltix - |[A-Z][A-Z ]+$)' "$work/man.txt" | sed 's/^ *\(schaltix - \).*/\1/' | tr '\n' '|')" \
  "NAME|schaltix - |SYNOPSIS|DESCRIPTION|ARGUMENTS|NUMBERS|EXIT STATUS|DIAGNOSTICS|FILES|NOTES|EXAMPLES|SEE ALSO|"
check "man schaltix: the quoting of &" "$(grep -c "schaltix 3 1 '&B1001' /dev/ttyUSB0" "$work/man.txt")" 1
check "manual pages: no warning from man" \
  "$(for page in packaging/man/*.1; do LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null; done)" ""

for arch in "${tarballs[@]}"; do
  tarball=$out/schaltix-$version-linux-$arch.tar.gz
  top=schaltix-$version-linux-$arch
  echo "== $tarball"
  check "the .sha256 beside it" "$(cd "$out" && sha256sum -c "$(basename "$tarball").sha256" 2>&1)" \
    "$(basename "$tarball"): OK"
  expected="-rw-r--r-- root/root $top/60-relaycard.rules
-rw-r--r-- root/root $top/LICENSE
-rw-r--r-- root/root $top/README.md"
  for program in "${programs[@]}"; do
    expected+=$'\n'"-rwxr-xr-x root/root $top/$program"
  done
  for page in packaging/man/*.1; do
    expected+=$'\n'"-rw-r--r-- root/root $top/$(basename "$page")"
  done
  if [[ " ${programs[*]} " == *" schaltixctl "* ]]; then
    expected+=$'\n'"-rw-r--r-- root/root $top/schaltixctl.bash-completion"
  fi
  # The bridge, its manual page, example config and unit, and the libraries' licences.
  expected+="
-rwxr-xr-x root/root $top/schaltix-mqtt
-rw-r--r-- root/root $top/schaltix-mqtt.1
-rw-r--r-- root/root $top/example.toml
-rw-r--r-- root/root $top/schaltix-mqtt@.service
-rw-r--r-- root/root $top/copyright"
  check "entries" "$(tar -tvzf "$tarball" | awk '{print $1, $2, $6}' | grep -v '/$' | sort -k 3)" \
    "$(sort -k 3 <<<"$expected")"
  mkdir -p "$work/tar-$arch"
  tar -xzf "$tarball" -C "$work/tar-$arch"
  unpacked=$work/tar-$arch/$top
  for file in schaltix-mqtt.1 example.toml; do
    check "$file is packaging/mqtt/$file" "$(cmp "$unpacked/$file" "packaging/mqtt/$file" 2>&1)" ""
  done
  check "the unit is the .deb's, for a program in /usr/local/bin" \
    "$(diff packaging/mqtt/schaltix-mqtt@.service "$unpacked/schaltix-mqtt@.service" | grep '^[<>]')" \
    "< ExecStart=/usr/bin/schaltix-mqtt --config /etc/schaltix/%i.toml
> ExecStart=/usr/local/bin/schaltix-mqtt --config /etc/schaltix/%i.toml"
  check "copyright: ours, then every library linked in with its licence's text" \
    "$(grep -c 'Permission is hereby granted, free of charge' "$unpacked/copyright" | sed 's/^[1-9][0-9]*$/some/')|$(
      grep -oE '^==== (Schaltix|libmosquitto|OpenSSL|The Apache License 2.0|The GNU C Library|The GNU Lesser General Public License 2.1|GCC.s runtime|The GNU General Public License 3|toml\+\+|JSON for Modern C\+\+|fast_float)' \
        "$unpacked/copyright" | sed 's/^==== //' | tr '\n' '|')$(
      grep -c 'Eclipse Public License - v 2.0' "$unpacked/copyright" | sed 's/^[1-9][0-9]*$/EPL/')" \
    "some|Schaltix|libmosquitto|OpenSSL|The Apache License 2.0|The GNU C Library|The GNU Lesser General Public License 2.1|GCC's runtime|The GNU General Public License 3|toml++|JSON for Modern C++|fast_float|EPL"
  mosquitto_version=$(sed -n 's/^Version: //p' third_party/mosquitto/*.dsc)
  check "copyright names libmosquitto's Debian version, that of the .debs ($mosquitto_version)" \
    "$(grep -c "source package mosquitto $mosquitto_version)" "$unpacked/copyright")|$(
      dpkg-query -W -f='${Version}' "libmosquitto1:$(dpkg --print-architecture)" 2>&1)" "1|$mosquitto_version"
  mqtt_binary=$unpacked/schaltix-mqtt
  size=$(stat -c %s "$mqtt_binary")
  echo "        schaltix-mqtt: $size bytes ($((size / 1024)) KiB)"
  check "schaltix-mqtt: stripped, within 6 MiB" \
    "$(readelf --section-headers "$mqtt_binary" | grep -cE '\.symtab|\.debug')|$((size <= 6 * 1024 * 1024))" "0|1"
  emulator=$(emulator "$arch")
  $emulator "$mqtt_binary" --version >"$work/out" 2>&1
  check "schaltix-mqtt --version${emulator:+ under ${emulator%% *}}" "$?|$(cat "$work/out")" \
    "0|schaltix-mqtt $version"
  static_bridges+=("$mqtt_binary|$arch" "$mqtt_binary|$arch|bare")
  for program in "${programs[@]}" schaltix-mqtt; do
    binary=$work/tar-$arch/$top/$program
    check "$program: static, loads nothing" \
      "$(readelf --program-headers --dynamic "$binary" | grep -cE 'INTERP|NEEDED')" 0
    check "$program: for $arch" "$(file -b "$binary" | cut -d, -f2 | sed 's/^ //')" \
      "$(case $arch in x86_64) echo x86-64 ;; aarch64) echo 'ARM aarch64' ;; armv6l) echo ARM ;; esac)"
    if [ "$arch" = armv6l ] && [ "$program" = schaltix-mqtt ]; then
      # Its libatomic (which OpenSSL needs on armel) holds ARMv7 variants of its calls beside
      # the others and picks one at run time, so the program as a whole says ARMv7: what is
      # built here must be ARMv6, and its runs below are on an ARM1176.
      check "$program: soft-float ABI (armel)" \
        "$(readelf --file-header "$binary" | grep -oE 'soft-float ABI|hard-float ABI' | sort -u)" \
        "soft-float ABI"
      check "$program: the code built for it, ours and libmosquitto, is ARMv6" \
        "$(for archive in build/static-armv6l/src/*/*.a build/static-armv6l/mosquitto-*/out/*.a; do
             readelf --arch-specific "$archive" | grep -oE 'Tag_CPU_arch: .*|Tag_ABI_VFP_args: .*'
           done | sort -u)" "Tag_CPU_arch: v6"
      hardened "$program" "$binary" static-fixed
    elif [ "$arch" = armv6l ]; then
      # Made for ARMv6 with the soft-float ABI, nothing of ARMv7 or the armhf ABI in it.
      check "$program: ARMv6, soft-float ABI (armel)" \
        "$(readelf --arch-specific --file-header "$binary" |
          grep -oE 'Tag_CPU_arch: .*|Tag_ABI_VFP_args: .*|soft-float ABI|hard-float ABI' | sort | tr '\n' '|')" \
        "Tag_CPU_arch: v6|soft-float ABI|"
      hardened "$program" "$binary" static-fixed
    else
      hardened "$program" "$binary" static
    fi
    echo "        $program: $(stat -c %s "$binary") bytes"
    # And in a root with no C library in it, as on Alpine, whose C library is musl.
    [ "$program" = schaltix ] && linux_programs+=("$binary|$arch" "$binary|$arch|bare")
  done
done
# The tarball of this machine, unpacked and put on PATH as README says; then its bridge, by
# hand and with its unit.
readme_block tarball
readme_block tarball-mqtt

# libmosquitto's source is taken only as its .dsc says: a tree whose upstream tarball lost a
# byte on the way does not configure.
spoilt=$work/spoilt-source
mkdir -p "$spoilt"
git ls-files -z CMakeLists.txt CMakePresets.json cmake src web third_party packaging LICENSE \
  README.md | xargs -0 cp --parents -t "$spoilt"
orig=$(ls "$spoilt"/third_party/mosquitto/*.orig.tar.gz)
truncate -s -1 "$orig"
(cd "$spoilt" && cmake --preset static-x86_64 >"$work/spoilt.log" 2>&1)
check "a libmosquitto source that differs from its .dsc: the static build does not configure" \
  "$?|$(tr -s ' \n' ' ' <"$work/spoilt.log" | grep -c "$(basename "$orig"): SHA-256 [0-9a-f]*, but .* says")" "1|1"

echo "== the end-to-end Linux table on each Linux program"
for entry in "${linux_programs[@]}"; do
  IFS='|' read -r binary machine bare <<<"$entry"
  emulator=$(emulator "$machine")
  name=${binary#"$work"/}
  python3 tests/e2e/run_e2e.py table --build native --program "$binary" \
    ${emulator:+--emulator "$emulator"} ${bare:+--bare-root} --card "$card" \
    --work "$work/e2e/${name//\//_}$bare" >"$work/e2e.txt" 2>&1
  status=$?
  grep -v '^ok ' "$work/e2e.txt" | sed 's/^/        /'
  check "e2e table: $name${emulator:+ under ${emulator%% *}}${bare:+, in a root without glibc}" \
    "$status" 0
done

echo "== the tarballs' schaltix-mqtt against a mosquitto on 127.0.0.1 and the card on the wire"
# The Python that has paho-mqtt, which the broker's harness uses.
case_python=python3
"$case_python" -c 'import paho.mqtt' 2>/dev/null || case_python=/usr/bin/python3
for entry in "${static_bridges[@]}"; do
  IFS='|' read -r binary machine bare <<<"$entry"
  emulator=$(emulator "$machine")
  name=${binary#"$work"/}
  "$case_python" tests/packages/static_bridge.py --program "$binary" --card "$card" \
    ${emulator:+--emulator "$emulator"} ${bare:+--bare-root} \
    --work "$work/static-bridge/${name//\//_}$bare" >"$work/static-bridge.txt" 2>&1
  status=$?
  grep -v '^ok ' "$work/static-bridge.txt" | sed 's/^/        /'
  check "online, a relay switched and retained, a pulse ended, notify messages, SIGTERM to offline: $name${emulator:+ under ${emulator%% *}}${bare:+, in a root without glibc, over TLS to a name of its /etc/hosts}" \
    "$status" 0
done

zip=$out/schaltix-$version-win64.zip
echo "== $zip"
mapfile -t exes < <(xargs -n 1 basename < build/windows/programs.txt)
check "entries" "$(unzip -Z1 "$zip" 2>&1 | sort)" "$(printf '%s\n' LICENSE README.txt "${exes[@]}" | sort)"
check "the .sha256 beside it" "$(cd "$out" && sha256sum -c "$(basename "$zip").sha256" 2>&1)" \
  "$(basename "$zip"): OK"
unzip -q -d "$work/zip" "$zip"
# A quick start that Notepad shows as written: plain ASCII text with CRLF line ends, no
# Markdown; the words are packaging/windows/README.txt's, with the version filled in.
readme_txt=$work/zip/README.txt
check "README.txt: packaging/windows/README.txt with CRLF line ends and the version" \
  "$(cmp "$readme_txt" <(sed "s/@PROJECT_VERSION@/$version/g; s/\$/\r/" packaging/windows/README.txt) 2>&1)" ""
check "README.txt: every line ends in CRLF" \
  "$(grep -c $'\r$' "$readme_txt") $(grep -c $'\r\r\|\r.' "$readme_txt")" "$(wc -l <"$readme_txt") 0"
check "README.txt: plain ASCII" "$(LC_ALL=C grep -c '[^ -~'$'\r'']' "$readme_txt")" 0
check "README.txt: no Markdown (headings, code spans, tables, links)" \
  "$(grep -cE '^#|`|^\|.*\|$|\]\(' "$readme_txt")" 0
check "README.txt: the version" "$(grep -c "^Version $version\.$(printf '\r')\$" "$readme_txt")" 1
check "README.txt: Device Manager, a first status, /?, %ERRORLEVEL%" \
  "$(grep -oE 'Device Manager|schaltixctl COM3 status|schaltixctl /\?|%ERRORLEVEL%' "$readme_txt" |
    sort -u | tr '\n' '|')" "%ERRORLEVEL%|Device Manager|schaltixctl /?|schaltixctl COM3 status|"
check "README.txt: schaltixctl ports, start /wait, \$LASTEXITCODE" \
  "$(grep -oE 'schaltixctl ports|start /wait|\$LASTEXITCODE' "$readme_txt" | sort -u | tr '\n' '|')" \
  "\$LASTEXITCODE|schaltixctl ports|start /wait|"
check "LICENSE is the licence" "$(cmp "$work/zip/LICENSE" LICENSE 2>&1)" ""
for name in "${exes[@]}"; do
  exe=$work/zip/$name
  check "$name is a 64-bit PE file" \
    "$(x86_64-w64-mingw32-objdump -f "$exe" 2>&1 | grep -o 'file format .*')" \
    "file format pei-x86-64"
  check "$name is stripped" "$(x86_64-w64-mingw32-objdump -f "$exe" | grep -c HAS_SYMS)" 0
  check "$name imports only system DLLs" \
    "$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -f | uniq |
      grep -viE '^(KERNEL32|USER32|msvcrt)\.dll$')" ""
  check "$name: resources, a version and a manifest" \
    "$(wrestool -l "$exe" | grep -oE -- '--type=[0-9]+ --name=1' | tr '\n' ' ')" \
    "--type=16 --name=1 --type=24 --name=1 "
  check "$name: version information" \
    "$(wrestool -x --raw --type=16 "$exe" | strings -el |
      grep -A1 -xE 'ProductName|FileVersion|ProductVersion|OriginalFilename|LegalCopyright|FileDescription' |
      grep -v -- -- | paste -d= - - | sed 's/^FileDescription=.\+/FileDescription=(some)/' | sort)" \
    "FileDescription=(some)
FileVersion=$version
LegalCopyright=Copyright (c) 2013-2026 Schaltix contributors. MIT License.
OriginalFilename=$name
ProductName=Schaltix
ProductVersion=$version"
  manifest=$(wrestool -x --raw --type=24 "$exe")
  check "$name: manifest asks for asInvoker" \
    "$(grep -c 'requestedExecutionLevel level="asInvoker"' <<<"$manifest")" 1
  check "$name: manifest names Windows 10 and 11 among the systems" \
    "$(grep -c 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' <<<"$manifest")" 1
  check "$name: manifest sets no code page" "$(grep -ci 'activeCodePage' <<<"$manifest")" 0
done
check "schaltix.exe is a GUI program" \
  "$(x86_64-w64-mingw32-objdump -p "$work/zip/schaltix.exe" | awk '$1 == "Subsystem" {print $2, $3, $4}')" \
  "00000002 (Windows GUI)"

echo "== bash completion for schaltixctl, as the .deb installs it"
completion=$work/deb-amd64/usr/share/bash-completion/completions/schaltixctl
if [[ " ${programs[*]} " == *" schaltixctl "* ]]; then
  tests/completion/completion_test.sh "$completion" >"$work/completion.txt" 2>&1
  status=$?
  grep -v '^completion: ' "$work/completion.txt" | sed 's/^/        /'
  check "the completion's table: $(tail -n 1 "$work/completion.txt")" "$status" 0
fi

echo "== the same packages again: another folder, later, under umask 077, in another time zone"
# A copy of the tree as it is, in a folder of another name; the commit's time, which the first
# build took from git, given as reproducible builds give it.
copy=$work/again/schaltix
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy" 2>/dev/null
sleep 1
(umask 077 && SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) TZ=JST-9 build "$copy") || exit 1
for package in "${packages[@]}"; do
  check "$package: the same bytes ($(sha256sum <"$out/$package" | cut -c1-16)...)" \
    "$(sha256sum <"$copy/build/packages/$package")" "$(sha256sum <"$out/$package")"
done

echo "packages: $passed passed, $failed failed, in $SECONDS s"
[ "$failed" -eq 0 ]
