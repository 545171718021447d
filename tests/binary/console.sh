#!/bin/bash
# A node's serial console, as the inventory gives it (nodefarm_console), is
# run by the real daemon's waiting process for as long as the playbook
# runs, even one that ignores SIGTERM: its lines are in the node's results
# as console.txt, which results lists, nothing of it runs once the
# deployment is over, and it is not counted as what the playbook left.
# A node with no console gets none, and a console goes on across the
# daemon's restart.
# Usage: console.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh benchop
  export PATH="$stand_ins:$PATH"
  cat >/etc/ansible/hosts <<'HOSTS'
[rack]
node1 nodefarm_console="trap '' TERM; while true; do echo tick; sleep 1; done"
node2
HOSTS
  known() { grep -q '^console: node1' /var/lib/nodefarmd/known-nodes 2>/dev/null; }
  NODEFARM_TEST_PLAYBOOK_SECONDS=8 "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 60 known || note "the daemon did not keep node1's console: $(cat /var/lib/nodefarmd/known-nodes 2>&1)"
  printf 'exp_id: 3\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@node1, b@node2]\n' >"$drop/exp3"
  age_descriptions
  # The daemon restarted as an operator does while the console runs: the
  # console goes on with the playbook, as its waiting process does.
  ticking() { [ "$(grep -c -x tick /home/benchop/NODEFARM/results/exp_3/node1/console.txt 2>/dev/null)" -ge 1 ]; }
  until_true 60 ticking || note "the console never printed"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  NODEFARM_TEST_PLAYBOOK_SECONDS=8 "$bin" >"$scratch/out-again" 2>"$scratch/err-again" &
  daemon=$!
  ended() { "$companion" status exp3 2>/dev/null | grep -q -E '^state: (ended|failed)'; }
  until_true 90 ended || note "exp3 did not end: $("$companion" status exp3 2>&1 | head -n 5)"
  results=/home/benchop/NODEFARM/results/exp_3
  [ "$(grep -c -x tick "$results/node1/console.txt" 2>/dev/null)" -ge 5 ] ||
    note "node1's console.txt: $(head -c 300 "$results/node1/console.txt" 2>&1)"
  [ ! -e "$results/node2/console.txt" ] || note "node2 got a console"
  [ "$(running 'echo tick')" = 0 ] || note "the console still runs after the deployment"
  record=$(ls /var/lib/nodefarmd/records/ | grep 'exp_3\.record$')
  ! grep -q 'the playbook left' "/var/lib/nodefarmd/records/$record" ||
    note "the console was counted as left behind: $(grep left "/var/lib/nodefarmd/records/$record")"
  "$companion" results exp3 >"$scratch/results" 2>&1 || true
  grep -q 'console.txt' "$scratch/results" || note "results does not list console.txt: $(cat "$scratch/results")"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  exit 0
fi

run_and_report "$0" "$@"
