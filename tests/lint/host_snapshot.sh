#!/bin/bash
# The tests' check that the host is as it was counts only what a test could
# leave there itself: another's mount and another's cgroup made meanwhile
# change nothing, nor does another daemon's /run/nodefarmd or
# /var/lib/nodefarmd, and a mount named as the tests name theirs is printed as
# the one difference. Inside a private mount namespace.
# Usage: host_snapshot.sh TESTS-DIR
set -euo pipefail
tests=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for a mount namespace"; exit 77; fi
exec unshare --mount --propagation private -- bash -c '
  set -euo pipefail
  NODEFARM_TESTS=$1 . "$1/binary/namespace.sh"
  snapshot() { snapshot_host; }
  scratch=$(mktemp -d)
  trap "umount \"\$scratch/theirs\" \"\$scratch/ours\" 2>/dev/null || true; rm -rf \"\$scratch\"; rmdir \"\$stray\" 2>/dev/null || true" EXIT
  stray=""
  before=$(snapshot)
  mkdir "$scratch/theirs" "$scratch/ours"
  mount -t tmpfs other-work "$scratch/theirs"
  # Another daemon on the host makes its control socket and state meanwhile
  # (in tmpfs mounts of this namespace only).
  mount -t tmpfs other-work /run
  mount -t tmpfs other-work /var/lib
  mkdir -p /run/nodefarmd /var/lib/nodefarmd
  touch /run/nodefarmd/control /var/lib/nodefarmd/nodefarmd.lock
  if [ -n "$cgroup_mount" ] && [ -w "$cgroup_mount$own_cgroup" ]; then
    stray="$cgroup_mount$own_cgroup/other-work-$$"
    mkdir "$stray"
  fi
  [ "$(snapshot)" = "$before" ] || { echo "FAIL: another'\''s mount or cgroup counts as the tests'\''"; exit 1; }
  mount -t tmpfs nodefarm-test-left "$scratch/ours"
  after=$(snapshot)
  [ "$after" != "$before" ] || { echo "FAIL: a mount of the tests'\'' kind went unseen"; exit 1; }
  said=$(snapshot_difference "$before" "$after")
  [ "$said" = "< 0
> 1" ] || { echo "FAIL: the difference printed: $said"; exit 1; }
  echo ok
' sh "$tests"
