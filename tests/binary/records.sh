#!/bin/bash
# The real daemon keeps a record of each deployment that the real companion
# reads: a push that fails for one node of two, a playbook that runs for a
# while, the daemon killed with SIGKILL and started again while playbooks
# run (their ends are still recorded), `nodefarm stop`, a state directory
# that is read-only or full, and the daemon killed in the middle of a
# deployment; with the state directory full while an owner's deployment
# runs, its record held in the daemon's memory: shown, stopped by its owner,
# its end told once, and written into the directory once there is room.
# Usage: records.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  for id in 7 8; do
    printf 'exp_id: %s\nname: run %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA, b@nodeB]\n' \
      "$id" "$id" >"$drop/exp$id"
  done
  age_descriptions
  export NODEFARM_TEST_SSH_HOOK='case $1 in pi@nodeB) exit 255 ;; esac'
  export NODEFARM_TEST_PLAYBOOK_SECONDS=20
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  first=$!
  for _ in $(seq 200); do [ -e "$drop/exp8.started" ] && [ -e "$drop/exp7.started" ] && break; sleep 0.1; done
  "$companion" status --json >"$scratch/running.json"
  kill -KILL "$first"
  wait "$first" 2>/dev/null || true
  # Started again at once: the playbooks' waiting processes must not hold
  # the lock of the daemon they outlive.
  PATH="$stand_ins:$PATH" "$bin" >>"$scratch/out" 2>>"$scratch/err" &
  second=$!
  sleep 1
  began=$(date +%s)
  status=0
  "$companion" stop exp8 >"$scratch/stop-out" 2>&1 || status=$?
  echo "$status $(( $(date +%s) - began ))" >"$scratch/stop-status"
  for _ in $(seq 400); do
    "$companion" status --json exp7 | grep -q '"state":"ended"' && break
    sleep 0.1
  done
  "$companion" status --json >"$scratch/ended.json"
  "$companion" status exp7 >"$scratch/exp7-record" || true  # exits 1: a push failed
  "$companion" status --log exp7 >"$scratch/exp7-log"
  kill -0 "$second" && echo alive >"$scratch/second-alive"
  kill "$second"
  wait "$second" 2>/dev/null || true

  # Deploys expID on NODES with a daemon of its own, stopped once that is
  # renamed; its output goes to out-TAG and err-TAG, the drop directory's
  # listing after it to left-TAG.
  deploy_once() {
    local id=$1 nodes=$2 tag=$3 daemon
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: %s\n' "$id" "$nodes" >"$drop/exp$id"
    age_descriptions
    PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-$tag" 2>"$scratch/err-$tag" &
    daemon=$!
    for _ in $(seq 200); do [ -e "$drop/exp$id.started" ] && break; sleep 0.1; done
    sleep 0.5
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
    ls "$drop" >"$scratch/left-$tag"
  }

  # The state directory a scenario mounted, gone with the records the
  # runtime directory held for it.
  forget_state() {
    unmount /var/lib/nodefarmd
    rm -rf /run/nodefarmd/held
  }

  # A read-only state directory: the deployment and the rename as before,
  # and one line about the record it could not keep.
  unset NODEFARM_TEST_SSH_HOOK NODEFARM_TEST_PLAYBOOK_SECONDS
  mount --bind /var/lib/nodefarmd /var/lib/nodefarmd
  mount -o remount,ro,bind /var/lib/nodefarmd
  deploy_once 9 '[a@nodeA]' ro
  forget_state

  # A full state directory: the record is made but every line of it fails.
  mount -t tmpfs -o size=64k tmpfs /var/lib/nodefarmd
  head -c 1M /dev/zero >/var/lib/nodefarmd/filler 2>/dev/null || true
  deploy_once 11 '[a@nodeA, b@nodeB]' full
  forget_state

  # Full while alice's exp12 runs: what status, stop and the notices make of
  # a record only the daemon holds, and its record once there is room.
  useradd -M -s /bin/sh alice
  hooked="$ns/hooked"
  mkdir -m 777 "$hooked"
  mkdir -p /etc/nodefarmd/notify.d
  printf '#!/bin/sh\ncat >"%s/$(date +%%s%%N).json"\n' "$hooked" >/etc/nodefarmd/notify.d/50-record
  chmod 755 /etc/nodefarmd/notify.d/50-record
  mount -t tmpfs -o size=64k tmpfs /var/lib/nodefarmd
  head -c 1M /dev/zero >/var/lib/nodefarmd/filler 2>/dev/null || true
  printf 'exp_id: 12\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/exp12"
  chown alice "$drop/exp12"
  age_descriptions
  NODEFARM_TEST_PLAYBOOK_SECONDS=60 PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-held" 2>"$scratch/err-held" &
  daemon=$!
  as_alice() { setpriv --reuid alice --regid alice --clear-groups -- "$@"; }
  for _ in $(seq 200); do
    as_alice "$companion" status exp12 2>/dev/null | grep -q '^state: running' && break
    sleep 0.1
  done
  as_alice "$companion" status exp12 >"$scratch/held-status" 2>&1 || true
  as_alice "$companion" status --json >"$scratch/held.json" 2>&1 || true
  status=0
  as_alice "$companion" stop exp12 >"$scratch/held-stop" 2>&1 || status=$?
  echo "$status" >"$scratch/held-stop-status"
  for _ in $(seq 100); do [ -n "$(ls "$hooked")" ] && break; sleep 0.1; done
  sleep 3  # passes and serves enough to tell a notice twice
  rm -f /var/lib/nodefarmd/filler
  for _ in $(seq 100); do
    ls /var/lib/nodefarmd/records/ 2>/dev/null | grep -q 'exp_12\.record$' && break
    sleep 0.1
  done
  sleep 2
  "$companion" status exp12 >"$scratch/held-after" 2>&1 || true
  cat "$hooked"/* >"$scratch/held-notices" 2>/dev/null || true
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  forget_state

  # Full while exp13 and exp14 run, and their daemon stopped (SIGTERM for
  # exp13, SIGKILL for exp14) before the playbooks end: the waiting process
  # writes each record, with the playbook's end, once there is room. A
  # daemon started again while it is still full holds the record again:
  # the playbook runs on, status shows it, and exp14 is stopped through it.
  # For exp15 the runtime directory has no room for a held record (a file
  # where its directory would be): its record is in memory only, which the
  # daemon started again can't know, and its playbook still runs on.
  for run in 13:TERM 14:KILL 15:KILL; do
    id=${run%:*} signal=${run#*:}
    if [ "$id" = 15 ]; then mkdir -p /run/nodefarmd && touch /run/nodefarmd/held; fi
    mount -t tmpfs -o size=64k tmpfs /var/lib/nodefarmd
    head -c 1M /dev/zero >/var/lib/nodefarmd/filler 2>/dev/null || true
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$id" >"$drop/exp$id"
    age_descriptions
    NODEFARM_TEST_PLAYBOOK_SECONDS=8 PATH="$stand_ins:$PATH" "$bin" >/dev/null 2>"$scratch/err-orphan$id" &
    daemon=$!
    for _ in $(seq 200); do
      "$companion" status exp$id 2>/dev/null | grep -q '^state: running' && break
      sleep 0.1
    done
    kill -"$signal" "$daemon"
    wait "$daemon" 2>/dev/null || true
    PATH="$stand_ins:$PATH" "$bin" >/dev/null 2>"$scratch/err-again$id" &
    again=$!
    for _ in $(seq 100); do
      [ "$id" = 15 ] && grep -q 'each command is kept' "$scratch/err-again$id" && break
      "$companion" status exp$id >"$scratch/again$id" 2>&1 && grep -q '^state: running' "$scratch/again$id" && break
      sleep 0.1
    done
    if [ "$id" = 14 ]; then "$companion" stop exp14 >"$scratch/again-stop" 2>&1 || true; fi
    rm -f /var/lib/nodefarmd/filler
    for _ in $(seq 200); do
      grep -s -q '^ended: ' /var/lib/nodefarmd/records/*-exp_$id.record && break
      sleep 0.1
    done
    sleep 2  # the daemon's own write back, after the waiting process's
    cat /var/lib/nodefarmd/records/*-exp_$id.record >"$scratch/orphan$id" 2>&1 || true
    ls /run/nodefarmd/held >"$scratch/held-left$id" 2>&1 || true
    kill "$again"
    wait "$again" 2>/dev/null || true
    forget_state
  done

  # The daemon killed while it pushes: that deployment will never go on.
  printf 'exp_id: 10\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/exp10"
  age_descriptions
  NODEFARM_TEST_SSH_HOOK='sleep 30' PATH="$stand_ins:$PATH" "$bin" >/dev/null 2>&1 &
  fourth=$!
  for _ in $(seq 200); do
    "$companion" status --json exp10 | grep -q '"state":"deploying"' && break
    sleep 0.1
  done
  "$companion" status --json exp10 >"$scratch/deploying.json"
  kill -KILL "$fourth"
  wait "$fourth" 2>/dev/null || true
  "$companion" status --json exp10 >"$scratch/killed.json"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_inside "$0" "$bin" "$companion" "$stand_ins"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
in_file() { grep -q -F -- "$2" "$scratch/$1"; }

grep -q -x -F 'exp7: the push to nodeB ended with exit status 255' "$scratch/err" ||
  fail "the failed push's line"
in_file running.json '"description":"exp7","exp_id":7,"name":"run 7","state":"running"' ||
  fail "exp7 was not running"
in_file running.json '"nodes":[{"address":"nodeA","push":"ok","exit":0,"playbook":null},{"address":"nodeB","push":"failed","exit":255,"playbook":null}]' ||
  fail "the pushes in the record"
[ -e "$scratch/second-alive" ] || fail "the daemon started again did not run: $(cat "$scratch/err")"
read -r stop_status stop_took <"$scratch/stop-status"
[ "$stop_status" = 0 ] || fail "stop ended with $stop_status: $(cat "$scratch/stop-out")"
[ "$stop_took" -le 15 ] || fail "stop took $stop_took s"
in_file ended.json '"description":"exp8","exp_id":8,"name":"run 8","state":"stopped"' ||
  fail "exp8 was not stopped"
# Stopped: its playbook's SIGTERM, passed on by runuser as 128 + 15.
in_file ended.json '"exit":143,"signal":null,"node_summary":false}' || fail "exp8's end"
in_file ended.json '"description":"exp7","exp_id":7,"name":"run 7","state":"ended","owner":"root","outcome":"failed: push to nodeB (exit 255)"' ||
  fail "exp7's end was not recorded after the restart"
in_file exp7-record 'node nodeB: pushed failed (exit 255)' || fail "the readable record"
in_file exp7-record 'ran: ' || fail "how long it ran"
in_file exp7-log 'PLAY [stand-in for servernames=exp_7' || fail "the playbook's output"
grep -q -x exp9.started "$scratch/left-ro" || fail "no deployment with a read-only state directory"
[ "$(grep -c -v -e '^exp9: the background command ended with exit status 0$' -e '^nodefarmd: the record .* cannot keep the notices handed over' -e '^nodefarmd: ended [0-9]* command(s) that a daemon killed' -e '^nodefarmd: each command is kept' -e '^nodefarmd: no /usr/sbin/sendmail: ' -e '^nodefarmd: cannot write its metrics to /var/lib/nodefarmd/nodefarmd.prom: Read-only file system$' "$scratch/err-ro")" = 1 ] &&
  grep -q -x -F "exp9: cannot create a record in /var/lib/nodefarmd/records: Read-only file system (kept in the daemon's memory until the records directory takes it)" "$scratch/err-ro" ||
  fail "not one line for the record it could not keep: $(cat "$scratch/err-ro")"

grep -q -x exp11.started "$scratch/left-full" || fail "no deployment with a full state directory"
grep -q -F 'PLAY [stand-in for servernames=exp_11' "$scratch/out-full" ||
  fail "the playbook's output did not reach the daemon's output with a full state directory"
# One line, from the daemon: the waiting process writes on in memory.
[ "$(grep -c -v -e '^exp11: the background command ended with exit status 0$' -e '^nodefarmd: ended [0-9]* command(s) that a daemon killed' -e '^nodefarmd: each command is kept' -e '^nodefarmd: no /usr/sbin/sendmail: ' -e '^nodefarmd: cannot write its metrics to /var/lib/nodefarmd/nodefarmd.prom: No space left on device$' "$scratch/err-full")" = 1 ] &&
  grep -q -x -E "exp11: cannot write the record [0-9]{8}T[0-9]{6}Z-exp_11: No space left on device \(kept in the daemon's memory until the records directory takes it\)" "$scratch/err-full" ||
  fail "not one line for the record it could not write: $(cat "$scratch/err-full")"

grep -q -x 'state: running' "$scratch/held-status" &&
  grep -q -x "record: held in the daemon's memory: /var/lib/nodefarmd/records would not take it (written there once it does)" "$scratch/held-status" ||
  fail "status does not show the held record: $(cat "$scratch/held-status")"
in_file held.json '"description":"exp12","exp_id":12,"name":"","state":"running","owner":"alice"' &&
  in_file held.json '"held":true}' || fail "status --json: $(cat "$scratch/held.json")"
[ "$(cat "$scratch/held-stop-status")" = 0 ] && grep -q -x -E 'stopped exp12 \(playbook pid [0-9]+\)' "$scratch/held-stop" ||
  fail "alice's stop of the held exp12: $(cat "$scratch/held-stop")"
[ "$(grep -c '"event":"end"' "$scratch/held-notices")" = 1 ] && in_file held-notices '"exp_id":12' ||
  fail "not one end notice of exp12: $(cat "$scratch/held-notices")"
grep -q '^state: stopped ' "$scratch/held-after" &&
  grep -q -x -E 'record: /var/lib/nodefarmd/records/[0-9]{8}T[0-9]{6}Z-exp_12\.record' "$scratch/held-after" &&
  [ "$(grep -c '^notified: end hook' "$scratch/held-after")" = 1 ] &&
  grep -q -x 'stopped: by alice at .*' "$scratch/held-after" ||
  fail "the record written once there was room: $(cat "$scratch/held-after")"
grep -q -x -E 'exp12: its record, held in memory, is written at last as /var/lib/nodefarmd/records/[0-9]{8}T[0-9]{6}Z-exp_12\.record' "$scratch/err-held" ||
  fail "the daemon did not say the record was written: $(cat "$scratch/err-held")"
in_file deploying.json '"state":"deploying"' || fail "exp10 was never deploying"
for id in 13 14 15; do
  in_file orphan$id 'playbook: exit ' && in_file orphan$id "description: exp$id" ||
    fail "exp$id's record, held when its daemon was stopped, was not written with its end: $(cat "$scratch/orphan$id")"
done
for id in 13 14; do
  grep -q -x 'state: running' "$scratch/again$id" &&
    grep -q -x "record: held in the daemon's memory: /var/lib/nodefarmd/records would not take it (written there once it does)" "$scratch/again$id" ||
    fail "the daemon started again does not show exp$id's held record: $(cat "$scratch/again$id" "$scratch/err-again$id")"
  grep -q -x -E "nodefarmd: holds the record [0-9]{8}T[0-9]{6}Z-exp_$id\.record in memory again, as an earlier daemon did, until the records directory takes it" "$scratch/err-again$id" ||
    fail "the daemon started again did not say it holds exp$id's record: $(cat "$scratch/err-again$id")"
  [ "$(grep -c '^ended: ' "$scratch/orphan$id")" = 1 ] || fail "exp$id's record ends more than once: $(cat "$scratch/orphan$id")"
  [ ! -s "$scratch/held-left$id" ] || fail "exp$id's held copy left behind: $(cat "$scratch/held-left$id")"
done
for id in 13 15; do
  grep -q -x 'playbook: exit 0' "$scratch/orphan$id" && ! grep -q '^stopped' "$scratch/orphan$id" ||
    fail "exp$id did not run to its end past two daemons: $(cat "$scratch/orphan$id")"
done
grep -q -x -E 'stopped exp14 \(playbook pid [0-9]+\)' "$scratch/again-stop" &&
  grep -q -x 'playbook: exit 143' "$scratch/orphan14" && grep -q -x 'stopped by: root' "$scratch/orphan14" ||
  fail "exp14, held, was not stopped through the daemon started again: $(cat "$scratch/again-stop" "$scratch/orphan14")"
grep -q -x -F "exp13: its record, held in memory, is written by its playbook's waiting process at the playbook's end" "$scratch/err-orphan13" ||
  fail "the stopped daemon did not say who writes exp13's record: $(cat "$scratch/err-orphan13")"
in_file killed.json '"description":"exp10","exp_id":10,"name":"","state":"unknown"' ||
  fail "a deployment whose daemon was killed did not read as unknown"

if [ "$failed" = 1 ]; then
  for f in running.json ended.json exp7-record err deploying.json killed.json err-held; do echo "--- $f"; cat "$scratch/$f"; done
  exit 1
fi
echo ok
