#!/bin/sh
# The real daemon, with its built-in paths, in a private mount namespace
# whose /home is empty: it must stop at once with the drop directory's
# report and status 1, and leave the host as it was.
# Usage: missing_drop_dir.sh NODEFARMD
set -eu
bin=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for a mount namespace"; exit 77; fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mounts_before=$(grep -c -F nodefarm-test /proc/self/mountinfo || true)

# The daemon takes its lock in /var/lib/nodefarmd and makes its socket in
# /run/nodefarmd before it looks at the drop directory: /var is an overlay
# whose changes stay in the scratch, /run a tmpfs of its own.
run_daemon() {  # run_daemon [ARG...]: its status in $status, its output in $scratch
  status=0
  timeout 20 unshare --mount --propagation private -- sh -c '
    mount -t tmpfs nodefarm-test-home /home &&
    mount -t tmpfs nodefarm-test-run /run &&
    mount -t tmpfs nodefarm-test-layers "$2" &&
    mkdir "$2/upper" "$2/work" &&
    mount -t overlay nodefarm-test-var -o "lowerdir=/var,upperdir=$2/upper,workdir=$2/work" /var &&
    bin=$1 && shift 2 && exec "$bin" "$@"' sh "$bin" "$scratch/layers" "$@" \
    >"$scratch/out" 2>"$scratch/err" || status=$?
}
mkdir "$scratch/layers"

# Any argument: one usage line and status 2, without polling; --help the
# same line as an answer, on standard output with status 0.
for arg in x --; do
  run_daemon "$arg"
  [ "$status" = 2 ] && [ ! -s "$scratch/out" ] &&
    [ "$(cat "$scratch/err")" = "usage: nodefarmd (no arguments; see nodefarmd(8))" ] || {
    echo "FAIL: nodefarmd $arg: status $status"; cat "$scratch/out" "$scratch/err"; exit 1; }
done
run_daemon --help
[ "$status" = 0 ] && [ ! -s "$scratch/err" ] &&
  [ "$(cat "$scratch/out")" = "usage: nodefarmd (no arguments; see nodefarmd(8))" ] || {
  echo "FAIL: nodefarmd --help: status $status"; cat "$scratch/out" "$scratch/err"; exit 1; }
run_daemon --version
[ "$status" = 0 ] && grep -q -x 'nodefarmd [0-9.]*' "$scratch/out" ||
  { echo "FAIL: nodefarmd --version: status $status"; cat "$scratch/out"; exit 1; }
run_daemon

fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$scratch/out"; echo "--- stderr"; cat "$scratch/err"; exit 1; }
[ "$status" = 1 ] || fail "exit status $status, not 1"
# Beside the report, once, how it keeps the commands it starts.
[ "$(grep -c -E '^nodefarmd: (each command is kept in a cgroup of its own under |no writable cgroup v2 hierarchy: )' "$scratch/err")" = 1 ] ||
  fail "the way commands are kept was not said once"
printf 'Dossier toflash non trouvable: No such file or directory\nsee: nodefarm doctor\n' |
  cmp -s - "$(grep -v '^nodefarmd: ' "$scratch/err" >"$scratch/err-report"; echo "$scratch/err-report")" ||
  fail "unexpected standard error"
[ ! -s "$scratch/out" ] || fail "unexpected standard output"

# The third start in a row that finds no drop directory waits before it
# ends (30 s), and goes on the moment the directory appears: still polling
# when the 20 s bound ends it.
status=0
timeout 20 unshare --mount --propagation private -- sh -c '
  mount -t tmpfs nodefarm-test-home /home &&
  mount -t tmpfs nodefarm-test-run /run &&
  mount -t tmpfs nodefarm-test-layers "$2" &&
  mkdir "$2/upper" "$2/work" /run/nodefarmd &&
  mount -t overlay nodefarm-test-var -o "lowerdir=/var,upperdir=$2/upper,workdir=$2/work" /var &&
  echo 2 >/run/nodefarmd/fatal-starts &&
  { (sleep 3; mkdir -p /home/benchop/NODEFARM/toflash) & } &&
  exec "$1"' sh "$bin" "$scratch/layers" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" = 124 ] || fail "the paced start did not go on once the drop directory appeared (status $status)"
[ "$(grep -c '^Dossier toflash non trouvable' "$scratch/err")" = 1 ] || fail "the paced start said its fatal line again"
[ "$(grep -c -F nodefarm-test /proc/self/mountinfo || true)" = "$mounts_before" ] || fail "a mount was left on the host"
echo "ok"
