#!/usr/bin/env bash
# Checks the two packages in build/packages/ (made by `cmake --workflow --preset deb` and
# `--preset zip`): what the .deb holds and declares, that the program unpacked from it runs,
# and that the .zip holds just schaltix.exe, a stripped GUI program importing only system
# DLLs, and the README. Every check runs; the last line counts them.
set -uo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C

version=$(sed -n 's/^project(schaltix VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
deb=build/packages/schaltix_${version}_$(dpkg --print-architecture).deb
zip=build/packages/schaltix-${version}-win64.zip
for package in "$deb" "$zip"; do
  [ -f "$package" ] || { echo "No $package: cmake --workflow --preset deb (or zip) makes it."; exit 1; }
done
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

# The package that installed a library the program loads (Debian lists some under /lib,
# others under the /usr they are linked to).
owner() {
  { dpkg -S "$1" 2>/dev/null || dpkg -S "$(realpath "$1")"; } | head -n 1 | cut -d: -f1
}

echo "== $deb"
field() { dpkg-deb --field "$deb" "$1" 2>&1; }
check "Package" "$(field Package)" "schaltix"
check "Version" "$(field Version)" "$version"
check "Architecture" "$(field Architecture)" "$(dpkg --print-architecture)"
check "Maintainer is a name and an address" \
  "$(field Maintainer | grep -cE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$')" 1
check "Section" "$(field Section)" "electronics"
check "Description: a synopsis, then a longer text" \
  "$(field Description | sed -n '1s/^switches the relays .*/synopsis/p; 2s/^ Schaltix .*/text/p')" \
  $'synopsis\ntext'

# Owner, mode and path of every entry; sizes and times vary.
check "contents" "$(dpkg-deb --contents "$deb" 2>&1 | awk '{print $1, $2, $6}')" "\
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/schaltix
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/schaltix/
-rw-r--r-- root/root ./usr/share/doc/schaltix/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/schaltix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/schaltix/copyright"

dpkg-deb --extract "$deb" "$work/deb"
program=$work/deb/usr/bin/schaltix
doc=$work/deb/usr/share/doc/schaltix
check "README.md.gz is the README" "$(zcat "$doc/README.md.gz" | cmp - README.md 2>&1)" ""
check "changelog.gz starts with this version" "$(zcat "$doc/changelog.gz" | head -n 1)" \
  "schaltix ($version) unstable; urgency=medium"
check "copyright is machine-readable" "$(head -n 1 "$doc/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
check "program is stripped" "$(readelf --section-headers "$program" | grep -cE '\.symtab|\.debug')" 0

# Every library the program loads comes from a package that Depends names, with a version.
depends=$(field Depends)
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

echo "== $zip"
check "entries" "$(unzip -Z1 "$zip" 2>&1 | sort)" $'README.md\nschaltix.exe'
unzip -q -d "$work/zip" "$zip"
exe=$work/zip/schaltix.exe
check "README.md is the README" "$(cmp "$work/zip/README.md" README.md 2>&1)" ""
check "schaltix.exe is a 64-bit PE file" \
  "$(x86_64-w64-mingw32-objdump -f "$exe" 2>&1 | grep -o 'file format .*')" \
  "file format pei-x86-64"
check "schaltix.exe is stripped" "$(x86_64-w64-mingw32-objdump -f "$exe" | grep -c HAS_SYMS)" 0
check "schaltix.exe is a GUI program" \
  "$(x86_64-w64-mingw32-objdump -p "$exe" | awk '$1 == "Subsystem" {print $2, $3, $4}')" \
  "00000002 (Windows GUI)"
check "schaltix.exe imports only system DLLs" \
  "$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -f)" \
  $'KERNEL32.dll\nmsvcrt.dll\nUSER32.dll'

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
