#!/bin/sh
# cmake --install puts the two programs, the units and the manual pages where
# an operator expects them.
# Usage: check-install.sh BUILD-DIR
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR="$scratch" cmake --install "$1" >/dev/null
status=0
for f in sbin/nodefarmd bin/nodefarm lib/systemd/system/nodefarmd.service lib/systemd/system/nodefarmd.path lib/systemd/system/nodefarm-web.service \
         share/man/man1/nodefarm.1 share/man/man5/nodefarm-description.5 share/man/man8/nodefarmd.8; do
  found=$(find "$scratch" -path "*/$f" | head -n 1)
  [ -n "$found" ] || { echo "not installed: $f"; status=1; }
done
grep -q '^ExecStart=/.*/sbin/nodefarmd$' "$(find "$scratch" -name nodefarmd.service)" ||
  { echo "the unit's ExecStart is not the installed daemon"; status=1; }
exit "$status"
