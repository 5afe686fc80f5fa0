#!/usr/bin/env bash
# What Tab offers for schaltixctl in bash: the completion function, sourced as bash-completion
# loads it, called with the words as bash splits them (--card=2 is "--card" "=" "2"). It runs
# in a mount namespace whose /dev holds only the serial devices of the table, so that the
# ports it offers are known; the machine's own /dev is never touched.
#   completion_test.sh packaging/completion/schaltixctl
set -uo pipefail
completion=$(realpath "$1")

if [ -z "${COMPLETION_TEST_DEV:-}" ]; then
  unshare=(unshare --mount)
  [ "$(id -u)" -eq 0 ] || unshare=(unshare -Urm)
  exec "${unshare[@]}" env COMPLETION_TEST_DEV=1 bash "$0" "$@"
fi
mount -t tmpfs -o mode=755 completion-dev /dev || exit 1
by_id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5ABC-if00-port0
mkdir -p /dev/serial/by-id
for device in ttyS0 ttyS1 ttyUSB0 ttyACM0 ttyAMA0; do : >"/dev/$device"; done
ln -s ../../ttyUSB0 "$by_id"

passed=0 failed=0
# offers EXPECTED WORDS...: Tab after WORDS, the last of them being the one at the cursor,
# offers EXPECTED, in the order given.
offers() {
  local expected=$1 got
  shift
  got=$(bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _schaltixctl
    echo "${COMPREPLY[*]}"' "$completion" "$@" 2>&1)
  if [ "$got" == "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED  %s\n  expected: %s\n  got:      %s\n' "$*" "$expected" "$got"
  fi
}

relays="1 2 3 4 5 6 7 8 all"
actions="scan status on off toggle set pulse options"
ports="$by_id /dev/ttyUSB0 /dev/ttyACM0 /dev/ttyAMA0 /dev/ttyS0 /dev/ttyS1"

# The port: the serial devices there are, the stable by-id names first, then the word that
# lists them; COMn for the built-in ones; also after options, with their values apart and joined.
offers "$ports ports" schaltixctl ''
offers "ports" schaltixctl p
offers "" schaltixctl ports ''
offers "/dev/ttyUSB0 /dev/ttyACM0 /dev/ttyAMA0 /dev/ttyS0 /dev/ttyS1" schaltixctl /dev/tty
offers "$by_id" schaltixctl /dev/serial/
offers "COM1 COM2" schaltixctl --json com
offers "$ports ports" schaltixctl -c 2 ''
offers "$ports ports" schaltixctl --card = 2 ''
offers "$ports ports" schaltixctl -c2 --timeout = 500 ''
# The action, after the port, wherever the options stand.
offers "$actions" schaltixctl /dev/ttyUSB0 ''
offers "scan status set" schaltixctl -c 2 --timeout 500 --json COM3 s
offers "toggle" schaltixctl --card = 2 "$by_id" t
offers "$actions" schaltixctl -c2 /dev/ttyUSB0 ''
offers "$actions" schaltixctl /dev/ttyUSB0 --card = 3 ''
# The relays, for every action that takes them, also after a comma or a dash.
for action in status on off toggle pulse; do
  offers "$relays" schaltixctl /dev/ttyUSB0 "$action" ''
done
offers "$relays" schaltixctl -c 2 /dev/ttyUSB0 on ''
offers "$relays" schaltixctl --card = 2 /dev/ttyUSB0 off 1 ''
offers "1,1 1,2 1,3 1,4 1,5 1,6 1,7 1,8" schaltixctl /dev/ttyUSB0 off 2 1,
offers "2-1 2-2 2-3 2-4 2-5 2-6 2-7 2-8" schaltixctl /dev/ttyUSB0 toggle 2-
offers "all" schaltixctl /dev/ttyUSB0 on a
# Nothing where the user gives a number or the program only prints.
offers "" schaltixctl /dev/ttyUSB0 set ''
offers "" schaltixctl /dev/ttyUSB0 options ''
offers "" schaltixctl --card ''
offers "" schaltixctl -c ''
offers "" schaltixctl --card =
offers "" schaltixctl --card = 2
offers "" schaltixctl -c2
offers "" schaltixctl /dev/ttyUSB0 pulse 3 --for ''
offers "" schaltixctl /dev/ttyUSB0 pulse 3 --for = ''
offers "" schaltixctl /dev/ttyUSB0 status --wait ''
offers "" schaltixctl --help ''
# The options, and --for only for pulse.
offers "--card --json --timeout --wait --verbose --help --version" schaltixctl --
offers "--for" schaltixctl /dev/ttyUSB0 pulse 3 --f
offers "" schaltixctl /dev/ttyUSB0 on 3 --f
# After --, what starts with a dash is no option.
offers "" schaltixctl -- -

echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
