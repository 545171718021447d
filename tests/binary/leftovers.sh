#!/bin/bash
# Nothing outlives its deployment, with cgroups and with the /proc fallback
# (the cgroup2 hierarchy unmounted): a playbook that leaves a child behind
# and ends, one that double-forks into a session of its own, one stopped
# whose stop step leaves a child too, and one that ends after the daemon's
# SIGTERM. Each time nothing of it is left (read from /proc), and the
# record says what was ended.
# Usage: leftovers.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

none_run() { [ "$(running "$1")" = 0 ]; }
one_runs() { [ "$(running "$1")" = 1 ]; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  id=30
  # deploy NAME HOOK [SECONDS]: a daemon of its own deploys NAME, whose
  # playbook runs HOOK (and lasts SECONDS).
  deploy() {
    id=$((id + 1))
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$id" >"$drop/$1"
    age_descriptions
    NODEFARM_TEST_PLAYBOOK_HOOK="$2" NODEFARM_TEST_PLAYBOOK_SECONDS="${3:-}" \
      PATH="$stand_ins:$PATH" "$bin" >>"$scratch/out" 2>>"$scratch/err-$1" &
    daemon=$!
  }
  ended() { "$companion" status "$1" 2>/dev/null | grep -q '^state: \(ended\|stopped\)'; }
  said() { "$companion" status "$1" 2>/dev/null | grep -q -x -F "warning: $2"; }
  stop_daemon() { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }

  for mode in cgroups proc; do
    if [ "$mode" = proc ]; then
      # No writable cgroup v2 hierarchy: each command kept by its sessions.
      mountpoint -q "$cgroup_mount" 2>/dev/null && umount "$cgroup_mount"
    fi
    # A child left behind, and a double fork into a session of its own:
    # ended once the playbook ended, and said in the record.
    n=0
    for hook in 'sleep 3001 &' '(setsid sleep 3001 &)'; do
      n=$((n + 1))
      name="$mode-left$n"
      deploy "$name" "$hook"
      until_true 30 ended "$name" || note "$name: the deployment did not end"
      none_run 'sleep 3001' || note "$name: $(running 'sleep 3001') of what the playbook left run on after its end"
      said "$name" '1 process the playbook left was ended' ||
        note "$name: the record does not say what was ended: $("$companion" status "$name" 2>&1)"
      stop_daemon
    done
    # A child that ends by itself a moment after the playbook is given the
    # time: it does its work, and nothing is said to have been ended.
    name="$mode-graceful"
    rm -f "$NODEFARM_TEST_RECORDS/graceful-done"
    deploy "$name" '(sleep 0.5; touch "$NODEFARM_TEST_RECORDS/graceful-done") &'
    until_true 30 ended "$name" || note "$name: the deployment did not end"
    [ -e "$NODEFARM_TEST_RECORDS/graceful-done" ] || note "$name: what the playbook left was ended at once"
    "$companion" status "$name" 2>/dev/null | grep -q '^warning: .* the playbook left' &&
      note "$name: the record says what ended by itself was ended"
    stop_daemon
    if [ "$mode" = cgroups ]; then
      grep -q '^nodefarmd: each command is kept in a cgroup of its own' "$scratch/err-$mode-left1" ||
        note "cgroups: not kept in cgroups: $(head -n 3 "$scratch/err-$mode-left1")"
    else
      grep -q '^nodefarmd: no writable cgroup v2 hierarchy' "$scratch/err-$mode-left1" ||
        note "proc: not kept by sessions: $(head -n 3 "$scratch/err-$mode-left1")"
    fi

    # Stopped while what it double-forked runs, with a stop step that
    # leaves a child of its own.
    name="$mode-stopped"
    NODEFARM_TEST_STOP_STEP_HOOK='(setsid sleep 3003 &); (sleep 3005 &)' deploy "$name" '(setsid sleep 3002 &)' 300
    until_true 30 one_runs 'sleep 3002' || note "$name: the playbook's child did not start"
    status=0
    PATH="$stand_ins:$PATH" "$companion" stop "$name" >"$scratch/stop-$name" 2>&1 || status=$?
    [ "$status" = 0 ] || note "$name: stop exited $status: $(cat "$scratch/stop-$name")"
    for left in 'sleep 3002' 'sleep 3003' 'sleep 3005' 'sleep 300'; do
      until_true 5 none_run "$left" || note "$name: '$left' runs on after the stop"
    done
    stop_daemon

    # The daemon's SIGTERM while the playbook runs: the playbook goes on,
    # and what it leaves is ended once it ends, daemon or not. It ends when
    # the test lets it, once the daemon is gone.
    name="$mode-term"
    # (Its own shell line names the child's seconds through a variable: it is
    # no child to count.)
    deploy "$name" "s=3004; (setsid sleep \$s &); until [ -e \"\$NODEFARM_TEST_RECORDS/release-$name\" ]; do sleep 0.1; done"
    until_true 30 one_runs 'sleep 3004' || note "$name: the playbook's child did not start"
    stop_daemon
    touch "$NODEFARM_TEST_RECORDS/release-$name"
    until_true 20 ended "$name" || note "$name: the playbook's end was not recorded"
    until_true 5 none_run 'sleep 3004' || note "$name: what the playbook left outlived it and the daemon"
    said "$name" '1 process the playbook left was ended' || note "$name: the record does not say what was ended"
  done
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
