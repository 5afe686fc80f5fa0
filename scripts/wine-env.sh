# Sourced by the scripts that run schaltix.exe under Wine; each sets its own WINEPREFIX.
# No Mono or Gecko installers, which nothing here needs; and no device manager, which would
# map this machine's own serial ports (/dev/ttyS*) over the COM numbers linked to the card.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,mountmgr.sys="
