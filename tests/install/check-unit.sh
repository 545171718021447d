#!/bin/sh
# systemd-analyze verify on the unit, with ExecStart aimed at the binary
# just built (verify wants the program to exist).
# Usage: check-unit.sh SOURCE-DIR NODEFARMD
set -eu
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed "s|@CMAKE_INSTALL_FULL_SBINDIR@/nodefarmd|$2|" "$1/packaging/nodefarmd.service.in" \
  >"$scratch/nodefarmd.service"
# verify looks the unit's Documentation pages up with man.
for page in "$1"/man/*.[0-9]; do
  section=${page##*.}
  mkdir -p "$scratch/man/man$section"
  cp "$page" "$scratch/man/man$section/"
done
out=$(MANPATH="$scratch/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$scratch/nodefarmd.service" 2>&1) || {
  echo "$out"; exit 1; }
# Only complaints about this unit count, not about others installed here.
if echo "$out" | grep -F 'nodefarmd.service'; then exit 1; fi
echo ok
