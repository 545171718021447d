#!/bin/sh
# The real nodefarm submitting where the file system has no O_TMPFILE (a
# preloaded shim makes every such open fail as the kernel does there): its
# temporary file has a name the daemon never takes up, is synced before it
# gets its final name, and is gone afterwards. strace shows the order.
# Usage: submit_without_tmpfile.sh NODEFARM SHIM
set -eu
companion=$1 shim=$2
command -v strace >/dev/null || { echo "FAIL: strace is missing (scripts/install-deps installs it)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/drop"
fail() { echo "FAIL: $*"; echo "--- trace"; cat "$scratch/trace"; echo "--- err"; cat "$scratch/err"; exit 1; }
printf 'exp_id: 7\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@n1]\n' >"$scratch/exp7"

# A sanitized build wants its runtime first (the shim comes before it here),
# and its leak check does not work under ptrace.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_leaks=0" \
  strace -f -qq -e trace=openat,fsync,linkat,unlinkat -E "LD_PRELOAD=$shim" -o "$scratch/trace" \
  "$companion" --drop-dir "$scratch/drop" submit "$scratch/exp7" >"$scratch/out" 2>"$scratch/err" ||
  fail "submit failed"
cmp -s "$scratch/exp7" "$scratch/drop/exp7" || fail "the description did not arrive whole"
[ "$(ls -A "$scratch/drop")" = exp7 ] || fail "left in the drop directory: $(ls -A "$scratch/drop")"

# The temporary file: its name, its descriptor, and the order of the calls.
created=$(grep -m 1 -E 'openat\(.*O_CREAT.*O_EXCL' "$scratch/trace") || fail "no temporary file was made"
temporary=$(printf '%s\n' "$created" | sed -n 's/.*"\([^"]*\)".*/\1/p')
fd=$(printf '%s\n' "$created" | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p')
case "$temporary" in *.started*) ;; *) fail "the daemon would take up $temporary" ;; esac
line_of() { grep -n -m 1 -F "$1" "$scratch/trace" | cut -d: -f1; }
synced=$(line_of "fsync($fd)")
linked=$(grep -n -E "linkat\(.*\"$temporary\".*\"exp7\"" "$scratch/trace" | cut -d: -f1)
[ -n "$synced" ] || fail "the temporary file was never synced"
[ -n "$linked" ] || fail "the temporary file was not linked as exp7"
[ "$synced" -lt "$linked" ] || fail "synced only after it got its name"
cp "$scratch/exp7" "$scratch/$temporary"
"$companion" check "$scratch/$temporary" >"$scratch/out" 2>&1 || true
grep -q -F "its name holds .started, so the daemon skips it" "$scratch/out" ||
  fail "check does not say the daemon skips $temporary"
echo ok
