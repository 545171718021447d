#!/bin/sh
# systemd-analyze verify on the units, with ExecStart aimed at the binaries
# just built (verify wants the program to exist), and each service's
# sandbox as systemd-analyze security scores it: at most 4.0.
# Usage: check-unit.sh SOURCE-DIR NODEFARMD NODEFARM
set -eu
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed "s|@CMAKE_INSTALL_FULL_SBINDIR@/nodefarmd|$2|" "$1/packaging/nodefarmd.service.in" \
  >"$scratch/nodefarmd.service"
sed "s|@CMAKE_INSTALL_FULL_BINDIR@/nodefarm|$3|" "$1/packaging/nodefarm-web.service.in" \
  >"$scratch/nodefarm-web.service"
cp "$1/packaging/nodefarmd.path" "$scratch/"
# verify looks the unit's Documentation pages up with man.
for page in "$1"/man/*.[0-9]; do
  section=${page##*.}
  mkdir -p "$scratch/man/man$section"
  cp "$page" "$scratch/man/man$section/"
done
out=$(MANPATH="$scratch/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify \
  "$scratch/nodefarmd.service" "$scratch/nodefarmd.path" "$scratch/nodefarm-web.service" 2>&1) ||
  { echo "$out"; exit 1; }
# Only complaints about these units count, not about others installed here.
if echo "$out" | grep -E 'nodefarmd\.|nodefarm-web\.'; then exit 1; fi
for unit in nodefarmd.service nodefarm-web.service; do
  score=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze security --offline=yes "$scratch/$unit" 2>&1 |
    sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
  [ -n "$score" ] || { echo "no score from systemd-analyze security for $unit"; exit 1; }
  echo "$unit: exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || { echo "$unit's sandbox scores $score, above 4.0"; exit 1; }
done
echo ok
