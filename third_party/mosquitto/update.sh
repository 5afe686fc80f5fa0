#!/usr/bin/env bash
# Replaces the copy of Debian's source package mosquitto in this folder with the revision that
# Debian 12's archive has now, fetched with apt-get source (which checks it against the
# archive's signed indexes). Its deb-src lists live in a folder of their own: the machine's
# apt configuration is left alone.
#   third_party/mosquitto/update.sh [VERSION]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/source"
for suite in bookworm bookworm-updates; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
done >"$work/sources.list"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main" \
  >>"$work/sources.list"
apt=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
     -o "Dir::State::Lists=$work/lists")
apt-get "${apt[@]}" update
(cd "$work/source" && apt-get "${apt[@]}" source --download-only "mosquitto${1:+=$1}")
dsc=$(ls "$work"/source/*.dsc)
# Unpacked once, which checks the files against the .dsc, for its copyright.
dpkg-source -x "$dsc" "$work/unpacked" >/dev/null
rm -f "$here"/mosquitto_*
cp "$work"/source/mosquitto_* "$here/"
cp "$work/unpacked/debian/copyright" "$here/copyright"
ls -l "$here"
