# Helpers for the end-to-end scenarios, sourced inside a testbed.
# NODEFARMD names the daemon binary under test.
set -euo pipefail

drop=/home/benchop/NODEFARM/toflash
sources=/home/benchop/NODEFARM/files
out="$TESTBED_SCRATCH/daemon.out"
err="$TESTBED_SCRATCH/daemon.err"
daemon_pid=""

fail() {
  echo "FAIL: $*"
  echo "--- daemon standard output"; cat "$out" 2>/dev/null || true
  echo "--- daemon standard error"; cat "$err" 2>/dev/null || true
  echo "--- drop directory"; ls -la "$drop" 2>/dev/null || true
  exit 1
}

check() {  # check DESCRIPTION COMMAND...: fails the scenario unless COMMAND succeeds
  local what=$1
  shift
  "$@" || fail "$what"
}

# Runs the daemon as its service would: as root, with its built-in paths.
start_daemon() {
  "$NODEFARMD" >>"$out" 2>>"$err" &
  daemon_pid=$!
}

stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false at the end.
wait_until() {
  local limit=$(( $1 * 10 ))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Drops a description in as an experimenter should: written elsewhere on the
# same file system, then renamed in, so that no pass reads half of it.
# With `keep: yes` added, so that a case can look at what the playbook left
# on the nodes after its end; with KEEP_NODE_FILES=no, as written, and the
# daemon removes the nodes' ~/exp_N once the playbook is over.
describe() {  # describe NAME < TEXT
  local part="/home/benchop/NODEFARM/.$1.part"
  awk -v keep="${KEEP_NODE_FILES:-yes}" '1; END { if (keep == "yes") print "keep: yes" }' >"$part"
  mv "$part" "$drop/$1"
}

# The sample of examples/ put in place: its playbook, its program's source,
# and its description, dated DATE, with the duration DURATION (H:MM) or, by
# default, the sample's own.
describe_sample() {  # describe_sample DATE [DURATION]
  local examples duration=${2:-}
  examples=$(cd "$(dirname "$TESTBED_LIB")/../../examples" && pwd)
  install -o benchop -g benchop -m 644 "$examples/ansible.yml" /home/benchop/NODEFARM/ansible.yml
  mkdir -p "$sources/probe"
  cp "$examples/probe.c" "$sources/probe/"
  sed -e "s/^date: .*/date: $1/" -e "${duration:+s/^time: .*/time: $duration/}" \
    "$examples/probe-experiment" | describe probe-experiment
}

# The next minute as a description's date, never less than 10 seconds away,
# so that a pass surely comes before it.
next_minute() {
  while [ "$(date +%S)" -ge 50 ]; do sleep 1; done
  date -d '+1 minute' +%Y-%m-%dT%H:%M
}

# describe_due NAME ID DIR [NODES]: a plain description due at once, for no
# time at all.
describe_due() {
  describe "$1" <<DESC
exp_id: $2
date: 2001-01-01T00:00
time: 0:00
dir: $3
${4:+nodes: $4}
DESC
}

started() { [ -e "$drop/$1.started" ] && [ ! -e "$drop/$1" ]; }
lines_in() { grep -c -x -F -- "$2" "$1" || true; }
count_in() { grep -c -F -- "$2" "$1" || true; }
node_file() { cat "$TESTBED_SCRATCH/nodes/$1/$2" 2>/dev/null; }
playbook_finished() { [ -e "$TESTBED_SCRATCH/nodes/$1/$2/playbook-finished.txt" ]; }
playbook_ended() { grep -q -x -F "$1: the background command ended with exit status $2" "$err"; }
passes() { grep -c '^NOW : ' "$out" || true; }
# For wait_until, which runs its command again and again.
passes_at_least() { [ "$(passes)" -ge "$1" ]; }
lines_at_least() { [ "$(lines_in "$1" "$2")" -ge "$3" ]; }
stop_node() { kill "$(cat "/run/sshd-$1.pid")"; }
# Its sshd started again, as the testbed started it.
start_node() {
  rm -f "/run/sshd-$1.pid"
  unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" /home/pi && exec /usr/sbin/sshd -D -e -f "$2"' sh \
    "$TESTBED_SCRATCH/nodes/$1" "$TESTBED_SCRATCH/keys/$1.sshd_config" \
    >>"$TESTBED_SCRATCH/sshd-$1.log" 2>&1 &
  wait_until 10 test -s "/run/sshd-$1.pid"
}

trap stop_daemon EXIT
