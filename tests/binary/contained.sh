#!/bin/bash
# Stop means stopped: every process a deployment starts, whatever session
# it puts itself in, is ended by the daemon's own stop (SIGTERM, SIGHUP) in
# the middle of a fan-out of 16 hung pushes, by the next daemon after one
# killed with SIGKILL, and by `nodefarm stop` of a playbook whose children
# ignore SIGTERM; while a SIGKILL to the process that waits for a playbook
# (the daemon then keeps its end), or a Ctrl-C to the daemon's terminal,
# leaves the playbook running. Each
# "nothing is left" is read from /proc.
# Usage: contained.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

until_true() {  # until_true SECONDS COMMAND...
  local i
  for i in $(seq $(( $1 * 10 ))); do "${@:2}" && return 0; sleep 0.1; done
  return 1
}
note() { echo "$*" >>"$scratch/notes"; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  nodes=$(for i in $(seq 16); do printf '%sx@n%s' "${i#1}" "$i"; [ "$i" = 16 ] || printf ', '; done)
  mkdir "$ns/started"
  # Every push hangs, and says it started; 16 at once, the fan-out.
  export NODEFARM_TEST_SSH_HOOK="touch $ns/started/\$\$; exec sleep 301"
  hung() { [ "$(ls "$ns/started" | wc -l)" -ge 16 ]; }
  none_left() { [ "$(running 'sleep 301')" = 0 ]; }

  for signal in TERM HUP; do
    rm -f "$ns/started"/*
    printf 'exp_id: 20\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [%s]\n' "$nodes" >"$drop/fanout"
    age_descriptions
    PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-$signal" 2>"$scratch/err-$signal" &
    daemon=$!
    until_true 30 hung || note "$signal: the 16 pushes did not start"
    kill -s "$signal" "$daemon"
    until_true 30 eval '! kill -0 $daemon 2>/dev/null' || note "$signal: the daemon did not stop"
    wait "$daemon" 2>/dev/null || true
    until_true 10 none_left || note "$signal: $(running 'sleep 301') hung pushes outlived the daemon"
    [ -e "$drop/fanout" ] || note "$signal: the description cut short was marked started"
    "$companion" status fanout >"$scratch/status-$signal" 2>&1 || true
  done

  # Killed outright in the middle of the fan-out: the next daemon ends what
  # it left before it pushes again, so 16 hang at once, never 32.
  rm -f "$ns/started"/*
  age_descriptions
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-kill" 2>"$scratch/err-kill" &
  daemon=$!
  until_true 30 hung || note "KILL: the 16 pushes did not start"
  kill -KILL "$daemon"
  wait "$daemon" 2>/dev/null || true
  [ "$(running 'sleep 301')" = 16 ] || note "KILL: not 16 pushes left behind: $(running 'sleep 301')"
  rm -f "$ns/started"/*
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-restart" 2>"$scratch/err-restart" &
  daemon=$!
  until_true 30 hung || note "restart: the pushes were not made again"
  most=$(running 'sleep 301')
  [ "$most" -le 16 ] || note "restart: $most pushes at once"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  until_true 10 none_left || note "restart: pushes left after its stop"
  rm -f "$drop/fanout"
  unset NODEFARM_TEST_SSH_HOOK

  # nodefarm stop of a playbook whose children shrug off SIGTERM, one in a
  # session of its own: all of it goes, and only then is it "stopped".
  printf 'exp_id: 21\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/stubborn"
  age_descriptions
  NODEFARM_TEST_PLAYBOOK_HOOK="(trap '' TERM; exec setsid sleep 302) & (trap '' TERM; exec sleep 302) &" \
    NODEFARM_TEST_PLAYBOOK_SECONDS=300 PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-stop" 2>"$scratch/err-stop" &
  daemon=$!
  until_true 30 eval '[ "$(running "sleep 302")" = 2 ]' || note "stop: the playbook's children did not start"
  status=0
  PATH="$stand_ins:$PATH" "$companion" stop stubborn >"$scratch/stop-out" 2>&1 || status=$?
  [ "$status" = 0 ] || note "stop: exit $status: $(cat "$scratch/stop-out")"
  [ "$(running 'sleep 302')" = 0 ] || note "stop: said stopped while $(running 'sleep 302') of its children run"
  [ "$(running 'sleep 300')" = 0 ] || note "stop: said stopped while the playbook runs"
  "$companion" status stubborn >"$scratch/status-stop" 2>&1 || true
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true

  # The process that waits for a playbook killed outright, and the daemon
  # sent Ctrl-C (SIGINT to its terminal's whole group): the playbooks run on.
  # Each playbook runs until the test lets it end, so that a slow machine
  # can't see it end by itself before it looks.
  id=22
  for way in waiter ctrl-c; do
    id=$((id + 1))
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$id" >"$drop/calm-$way"
    age_descriptions
    NODEFARM_TEST_PLAYBOOK_HOOK="until [ -e $ns/release-$way ]; do sleep 0.1; done" \
      PATH="$stand_ins:$PATH" setsid "$bin" >"$scratch/out-$way" 2>"$scratch/err-$way" &
    daemon=$!
    playing() { [ "$(running "release-$way")" -ge 1 ]; }
    until_true 30 playing || note "$way: the playbook did not start"
    if [ "$way" = waiter ]; then
      pkill -KILL -x nodefarmd-wait || note "waiter: no process named nodefarmd-wait"
    else
      kill -INT -- "-$daemon"
    fi
    sleep 1
    playing || note "$way: the playbook did not outlive it"
    touch "$ns/release-$way"
    until_true 10 eval '! playing' || note "$way: the playbook never ended"
    # Without its waiting process, the daemon itself collects the playbook,
    # at its next pass; with it, the waiting process records the end, once
    # it has looked for what the playbook left.
    until_true 25 eval '"$companion" status "calm-$way" 2>/dev/null | grep -q "^state: ended"' ||
      note "$way: the playbook's end was not kept"
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    "$companion" status "calm-$way" >"$scratch/status-$way" 2>&1 || true
    rm -f "$drop/calm-$way.started"
  done
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_inside "$0" "$bin" "$companion" "$stand_ins"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ ! -s "$scratch/notes" ] || fail "$(cat "$scratch/notes")"
for signal in TERM HUP; do
  grep -q -E '^state: stopped \(failed: .*cut short by the daemon.s own stop before its playbook started\)$' \
    "$scratch/status-$signal" || fail "$signal: the record does not say it was cut short: $(cat "$scratch/status-$signal")"
done
grep -q -x 'nodefarmd: ended 16 command(s) that a daemon killed before it could end them left behind' \
  "$scratch/err-restart" || fail "the restarted daemon did not say what it ended: $(cat "$scratch/err-restart")"
grep -q '^stopped stubborn (playbook pid [0-9]*)$' "$scratch/stop-out" || fail "stop: $(cat "$scratch/stop-out")"
grep -q -x -F "ran the stop step of stubborn's playbook (exit 0)" "$scratch/stop-out" ||
  fail "stop: no stop step: $(cat "$scratch/stop-out")"
grep -q '^state: stopped' "$scratch/status-stop" || fail "stop: the record: $(cat "$scratch/status-stop")"
for way in waiter ctrl-c; do
  grep -q '^state: ended (ok)' "$scratch/status-$way" ||
    fail "$way: the playbook's end was not recorded: $(cat "$scratch/status-$way")"
done
grep -q -x 'calm-waiter: the playbook ended with exit status 0 (its waiting process was gone)' \
  "$scratch/err-waiter" || fail "waiter: the daemon did not say it kept the end: $(cat "$scratch/err-waiter")"
if [ "$failed" = 1 ]; then
  for f in err-TERM err-HUP err-restart err-stop; do echo "--- $f"; head -c 2000 "$scratch/$f"; done
  exit 1
fi
echo ok
