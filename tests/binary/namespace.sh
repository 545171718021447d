# Helpers for running the real nodefarmd, with its built-in paths, inside
# private mount, network and pid namespaces: a scratch /home, /etc as an
# overlay on the host's (so /etc/ansible can be made), and the recording
# stand-ins first on the search path. Sourced by the binary tests.
#
# A test script calls `run_inside "$0" ARG...`, which runs the script again
# as `SCRIPT --inside SCRATCH ARG...` in the namespaces and then checks that
# the host is as it was.

snapshot_host() {
  wc -l </proc/self/mountinfo
  ls -A /home /etc/ansible 2>&1 || true
}

run_inside() {
  script=$1
  shift
  if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for the namespaces"; exit 77; fi
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/ns"
  host_before=$(snapshot_host)
  unshare --mount --net --pid --fork --mount-proc --propagation private -- \
    "$script" --inside "$scratch" "$@"
  [ "$(snapshot_host)" = "$host_before" ] || { echo "FAIL: the host changed"; exit 1; }
}

# Inside: the daemon's tree, with records and node homes under $ns.
prepare_tree() {
  ns="$scratch/ns"
  mount -t tmpfs nodefarm-test "$ns"
  mkdir "$ns/upper" "$ns/work" "$ns/records" "$ns/nodes"
  mount -t overlay nodefarm-test-etc -o "lowerdir=/etc,upperdir=$ns/upper,workdir=$ns/work" /etc
  mkdir -p /etc/ansible
  mount -t tmpfs nodefarm-test-home /home
  drop=/home/benchop/NODEFARM/toflash
  mkdir -p "$drop" /home/benchop/NODEFARM/files
  export NODEFARM_TEST_RECORDS="$ns/records" NODEFARM_TEST_NODES="$ns/nodes"
}

# Runs the daemon until it has made PASSES passes, PASSES time-check lines
# being what the test's not-due descriptions write (one each per pass).
run_daemon_for() {
  lines=$1 stand_ins=$2
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  for _ in $(seq 600); do
    [ "$(grep -c '^NOW : ' "$scratch/out")" -ge "$lines" ] && break
    sleep 0.1
  done
  kill "$daemon"
  wait "$daemon" || true
}
