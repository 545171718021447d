# Helpers for running the real nodefarmd, with its built-in paths, inside
# private mount, network and pid namespaces: a scratch /home, /etc as an
# overlay on the host's (so /etc/ansible can be made), and the recording
# stand-ins first on the search path. Sourced by the binary tests.
#
# A test script calls `run_inside "$0" ARG...`, which runs the script again
# as `SCRIPT --inside SCRATCH ARG...` in the namespaces and then checks that
# the host is as it was.

# (a script outside tests/ names the directory in NODEFARM_TESTS)
. "${NODEFARM_TESTS:-$(dirname "$0")/..}/test-cgroup.sh"

# What a test could leave on the host, by its own names only: everything
# else it writes goes to overlays and tmpfs mounts, and the host's own
# /run/nodefarmd, /var/lib/nodefarmd or /etc/ansible may be another
# daemon's, made and removed while a test runs.
snapshot_host() {
  own_mounts
  cgroups_beside
}

run_inside() {
  script=$1
  shift
  if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for the namespaces"; exit 77; fi
  scratch=$(mktemp -d)
  [ -n "${NODEFARM_KEEP_SCRATCH:-}" ] || trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/ns"
  host_before=$(snapshot_host)
  enter_test_cgroup
  inside_status=0
  unshare_in_test_cgroup --mount --net --pid --fork --mount-proc --propagation private -- \
    "$script" --inside "$scratch" "$@" || inside_status=$?
  leave_test_cgroup
  host_after=$(snapshot_host)
  [ "$host_after" = "$host_before" ] || {
    echo "FAIL: the host changed:"; snapshot_difference "$host_before" "$host_after"; exit 1; }
  [ "$inside_status" = 0 ] || exit "$inside_status"
  if [ -e "$scratch/helper-failed" ]; then
    cat "$scratch/helper-failed"
    echo "--- stdout"; head -c 3000 "$scratch/out"; echo "--- stderr"; head -c 3000 "$scratch/err"
    exit 1
  fi
}

# umount PATH, once nothing uses it: what a stopped daemon started (a
# notice's sender, a playbook's waiting process) may hold it a moment
# longer; after 30 s it is detached all the same, so that the test goes on.
unmount() {
  for _ in $(seq 150); do
    umount "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "note: $1 still busy after 30 s, detached" >&2
  umount --lazy "$1"
}

# Overlays on /etc, /var (the state directory /var/lib/nodefarmd) and /run
# (the control socket's /run/nodefarmd) whose upper layers live in the
# tmpfs at $1, so that nothing reaches the host.
overlay_etc_and_var() {
  for d in etc var run; do
    mkdir "$1/upper-$d" "$1/work-$d"
    mount -t overlay "nodefarm-test-$d" -o "lowerdir=/$d,upperdir=$1/upper-$d,workdir=$1/work-$d" "/$d"
  done
}

# Inside: the daemon's tree, with records and node homes under $ns.
prepare_tree() {
  ns="$scratch/ns"
  mount -t tmpfs nodefarm-test "$ns"
  mkdir "$ns/records" "$ns/nodes"
  overlay_etc_and_var "$ns"
  mkdir -p /etc/ansible
  mount -t tmpfs nodefarm-test-home /home
  drop=/home/benchop/NODEFARM/toflash
  mkdir -p "$drop" /home/benchop/NODEFARM/files
  export NODEFARM_TEST_RECORDS="$ns/records" NODEFARM_TEST_NODES="$ns/nodes"
}

# Descriptions written less than two seconds ago wait for a later pass, as
# if still being written; the tests' own are dated back a minute.
age_descriptions() {
  find "$drop" -mindepth 1 -maxdepth 1 -exec touch -h -d '-1 minute' {} +
}

# Runs the daemon until it has written LINES time-check lines (what the
# test's descriptions write in the passes it wants), then stops it. The
# lines must come within two poll intervals of what they need, one per
# pass, and come out as they are written: otherwise the test fails.
run_daemon_for() {
  lines=$1 stand_ins=$2 passes=${3:-2}
  age_descriptions
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  limit=$(( (passes * 10 + 10) * 10 ))
  seen=0
  for _ in $(seq "$limit"); do
    seen=$(grep -c '^NOW : ' "$scratch/out" || true)
    [ "$seen" -ge "$lines" ] && break
    sleep 0.1
  done
  kill "$daemon"
  wait "$daemon" || true
  if [ "$seen" -lt "$lines" ]; then
    echo "FAIL: $seen of $lines time-check lines came in $((limit / 10)) s" >>"$scratch/helper-failed"
  fi
  # The passes' own clock: the first and the last are at least the poll
  # intervals apart, however fast the machine.
  first=$(sed -n 's/^NOW : //p' "$scratch/out" | head -n 1)
  last=$(sed -n 's/^NOW : //p' "$scratch/out" | tail -n 1)
  if [ -n "$first" ] && [ "$passes" -gt 1 ]; then
    apart=$(( $(date -d "$last" +%s) - $(date -d "$first" +%s) ))
    [ "$apart" -ge $(( (passes - 1) * 10 )) ] ||
      echo "FAIL: $passes passes within $apart s" >>"$scratch/helper-failed"
  fi
}

# What a test's inside part found wrong, one line per failed check, and its
# outside part's verdict on them.
note() { echo "$*" >>"$scratch/notes"; }
until_true() {  # until_true SECONDS COMMAND...: true once COMMAND succeeds
  local i
  for i in $(seq $(( $1 * 10 ))); do "${@:2}" && return 0; sleep 0.1; done
  return 1
}
# How many processes run COMMAND-LINE (no zombies): read from /proc, not a
# helper.
running() {
  n=0
  for pid in /proc/[0-9]*; do
    [ -r "$pid/cmdline" ] || continue
    state=$(sed -n 's/^State:\s*\(.\).*/\1/p' "$pid/status" 2>/dev/null || true)
    [ "$state" = Z ] && continue
    tr '\0' ' ' <"$pid/cmdline" 2>/dev/null | grep -q -F -- "$1" && n=$((n + 1))
  done
  echo "$n"
}
# The daemon's passes so far, by their time-check lines in its output.
passes() { grep -c '^NOW : ' "$scratch/out" || true; }
passes_beyond() { [ "$(passes)" -ge "$1" ]; }
# run_and_report SCRIPT ARG...: runs the inside part, then fails with its
# notes (and the daemon's standard error) or says ok.
run_and_report() {
  run_inside "$@"
  if [ -s "$scratch/notes" ]; then
    sed 's/^/FAIL: /' "$scratch/notes"
    echo "--- stderr"; head -c 3000 "$scratch/err"
    exit 1
  fi
  echo ok
}
