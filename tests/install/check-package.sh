#!/bin/bash
# The Debian package as an operator installs it: built by scripts/package
# (lintian clean), installed with dpkg -i into an overlay of / inside a
# private mount namespace (the host unchanged), checked (files, modes,
# nodefarmd --version, the manual pages, the unit), then removed with dpkg -r,
# leaving nothing behind.
# Usage: check-package.sh TOP
set -euo pipefail
top=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root to build and install a package"; exit 77; fi

if [ "${2:-}" = --inside ]; then
  root=$3 deb=$4
  layers=$(dirname "$root")/layers
  mount -t tmpfs nodefarm-package "$layers"
  mkdir "$layers/upper" "$layers/work"
  mount -t overlay nodefarm-package-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
  for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
  mount -t tmpfs nodefarm-package-tmp "$root/tmp"
  cp "$deb" "$root/tmp/"
  in_root() { chroot "$root" "$@"; }
  failed=0
  fail() { echo "FAIL: $*"; failed=1; }
  in_root dpkg -i "/tmp/$(basename "$deb")" >"$layers/install.log" 2>&1 ||
    { cat "$layers/install.log"; fail "dpkg -i"; }
  for entry in "755 /usr/sbin/nodefarmd" "755 /usr/bin/nodefarm" \
               "644 /lib/systemd/system/nodefarmd.service" "644 /lib/systemd/system/nodefarmd.path" \
               "644 /lib/systemd/system/nodefarm-web.service" \
               "644 /usr/share/doc/nodefarmd/README.md.gz" \
               "644 /usr/share/doc/nodefarmd/examples/ansible.yml" \
               "644 /usr/share/doc/nodefarmd/examples/ansible.cfg" \
               "644 /usr/share/doc/nodefarmd/examples/probe.c"; do
    read -r mode path <<<"$entry"
    [ "$(in_root stat -c %a "$path" 2>/dev/null)" = "$mode" ] || fail "$path is not there with mode $mode"
  done
  in_root nodefarmd --version | grep -q -x 'nodefarmd [0-9.]*' || fail "nodefarmd --version"
  for page in nodefarmd nodefarm nodefarm-description; do
    in_root man -w "$page" >/dev/null 2>&1 || fail "man -w $page"
  done
  if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
    in_root systemd-analyze verify /lib/systemd/system/nodefarmd.service \
      /lib/systemd/system/nodefarmd.path >"$layers/verify.log" 2>&1 ||
      { cat "$layers/verify.log"; fail "systemd-analyze verify"; }
  fi
  in_root test -L /etc/systemd/system/multi-user.target.wants/nodefarmd.service ||
    fail "the unit was not enabled"
  in_root test -L /etc/systemd/system/paths.target.wants/nodefarmd.path ||
    fail "the path unit was not enabled"
  # What the package installed is gone; the upper layer shows what is left.
  left() {
    (cd "$layers/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \
       -o -path ./tmp -o -path ./etc/ld.so.cache -o -path ./run -o -path ./var/lib/systemd \) -prune \
       -o \( -type f -o -type l \) -print | grep -i nodefarm || true)
  }
  in_root dpkg -r nodefarmd >"$layers/remove.log" 2>&1 || { cat "$layers/remove.log"; fail "dpkg -r"; }
  # Removal keeps the units' enablement, as it keeps conffiles, until a purge.
  [ "$(left | sort | tr '\n' ' ')" = "./etc/systemd/system/multi-user.target.wants/nodefarmd.service ./etc/systemd/system/paths.target.wants/nodefarmd.path " ] ||
    fail "left after dpkg -r: $(left)"
  in_root dpkg --purge nodefarmd >>"$layers/remove.log" 2>&1 || { cat "$layers/remove.log"; fail "dpkg --purge"; }
  [ -z "$(left)" ] || fail "left after dpkg --purge: $(left)"
  exit "$failed"
fi

"$top/scripts/package"
deb=$(ls "$top"/build/package/nodefarmd_*.deb)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/root" "$scratch/layers"
mounts_before=$(wc -l </proc/self/mountinfo)
unshare --mount --propagation private -- "$0" "$top" --inside "$scratch/root" "$deb"
[ "$(wc -l </proc/self/mountinfo)" = "$mounts_before" ] || { echo "FAIL: a mount was left"; exit 1; }
[ ! -e /usr/sbin/nodefarmd ] || { echo "FAIL: the host got the package"; exit 1; }
echo ok
