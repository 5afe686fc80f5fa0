#!/usr/bin/env bash
# Runs schaltix-mqtt's maintainer scripts, as dpkg runs them, with deb-systemd-invoke,
# deb-systemd-helper and systemctl on PATH as stubs that only log their calls, and prints the
# calls and the links left after each step; nothing of this machine's systemd is touched.
#   maintainer_scripts.sh CONTROL_DIR offline   the target's root as DPKG_ROOT, no systemd
#   maintainer_scripts.sh CONTROL_DIR running   systemd running (a /run/systemd/system and an
#                                               /etc/systemd/system of its own, in a mount
#                                               namespace of its own)
set -euo pipefail
control=$(realpath "$1")
mode=$2

if [ "$mode" = running ] && [ -z "${SCHALTIX_IN_NAMESPACE:-}" ]; then
  # Root makes the namespace itself; anyone else as root of a user namespace.
  if [ "$(id -u)" -eq 0 ]; then flags=-m; else flags=-rm; fi
  exec env SCHALTIX_IN_NAMESPACE=1 unshare "$flags" "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stubs"
for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
  printf '#!/bin/sh\necho "  %s $*" >>"%s/log"\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done

if [ "$mode" = running ]; then
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/system
  mkdir -p "$work/etc-systemd"
  mount --bind "$work/etc-systemd" /etc/systemd/system
  units=/etc/systemd/system
  root=
else
  root=$work/root
  units=$root/etc/systemd/system
fi
# Two bridges the administrator enabled, and a unit of someone else's that must stay.
mkdir -p "$units/multi-user.target.wants" "$units/default.target.wants"
ln -s /lib/systemd/system/schaltix-mqtt@.service "$units/multi-user.target.wants/schaltix-mqtt@bench1.service"
ln -s /lib/systemd/system/schaltix-mqtt@.service "$units/default.target.wants/schaltix-mqtt@lab.service"
ln -s /lib/systemd/system/other@.service "$units/multi-user.target.wants/other@bench1.service"

# step SCRIPT ARGUMENTS...: as dpkg calls it, then what it did.
step() {
  : >"$work/log"
  local status=0
  (cd / && env ${root:+DPKG_ROOT="$root"} DPKG_MAINTSCRIPT_PACKAGE=schaltix-mqtt \
    PATH="$work/stubs:$PATH" "$control/$1" "${@:2}") || status=$?
  echo "$* -> $status"
  cat "$work/log"
  echo "  links: $(cd "$units" && find . -name '*.service' | sed 's|^\./||' | sort | tr '\n' ' ')"
}
step postinst configure
step prerm upgrade 2013.08.18
step postinst configure 2013.08.17
step prerm remove
step postrm remove
step postrm purge
