#!/bin/bash
# The real daemon checks a description's nodes once, in the background, in
# the minute before its start: a node whose check hangs for two passes
# delays no time-check line, `nodefarm status` shows it unreachable before
# the start, and the due pass says it pushes it first and keeps why in the
# record.
# The pushes of two descriptions due in one pass run side by side, each
# description's playbook after its own pushes.
# Usage: before_start.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  marks="$scratch/marks"
  mkdir "$marks"
  # Due at once: each push waits (up to 5 s) for one of the other
  # description's, which one description after the other never sees. (Their
  # files are kept: no ssh but the pushes' reaches the nodes.)
  printf 'exp_id: 1\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@one1, b@one2]\nkeep: yes\n' >"$drop/one"
  printf 'exp_id: 2\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@two1, b@two2]\nkeep: yes\n' >"$drop/two"
  # Due at the next minute, at least 35 s away: a pass or more before the
  # check ends, and the check's answer before the start.
  while [ "$(date +%-S)" -gt 25 ]; do sleep 1; done
  start=$(date -d '+1 minute' +%Y-%m-%dT%H:%M)
  printf 'exp_id: 3\ndate: %s\ntime: 0:01\ndir: d\nnodes: [a@nodeA, b@slow]\nkeep: yes\n' "$start" >"$drop/soon"
  age_descriptions
  export NODEFARM_TEST_SSH_HOOK='
    marks='"$marks"'
    node=${1#*@}
    if [ "$2" = true ]; then
      [ "$node" = slow ] || exit 0
      sleep 20; touch "$marks/checked"
      echo "ssh: connect to host slow port 22: Connection timed out" >&2; exit 255
    fi
    case $node in one*) other=two ;; two*) other=one ;; *) exit 0 ;; esac
    touch "$marks/$node"
    for i in $(seq 50); do ls "$marks" | grep -q "^$other" && break; sleep 0.1; done
    ls "$marks" | grep -q "^$other" && echo "$node saw $other" >>"$marks/seen"
    exit 0'
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  # Two passes while the slow node's check still hangs.
  soon_passes() { grep -c -F " / EXP : $(date -d "${start/T/ }" '+%a %b %e %H:%M:%S %Y')" "$scratch/out" || true; }
  soon_passes_beyond() { [ "$(soon_passes)" -ge "$1" ]; }
  until_true 30 soon_passes_beyond 2 || note "no second pass: $(cat "$scratch/out")"
  [ -e "$marks/checked" ] && note "the second pass came only once the check had ended"
  until_true 30 test -e "$marks/checked" || note "the slow node's check never ended"
  sleep 1
  PATH="$stand_ins:$PATH" "$companion" status soon >"$scratch/status-before" 2>&1 || true
  grep -q -F 'slow unreachable: ssh: connect to host slow port 22: Connection timed out (checked ' \
    "$scratch/status-before" || note "status before the start: $(cat "$scratch/status-before")"
  grep -q 'nodeA unreachable' "$scratch/status-before" && note "nodeA shown unreachable"
  until_true 90 test -e "$drop/soon.started" || note "soon was not deployed"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true

  for f in "$ns"/records/*.args; do tr '\0' '|' <"$f"; echo; done >"$scratch/runs"
  [ "$(grep -c -x -F "runuser|-l|benchop|-c|ssh 'pi@slow' true|" "$scratch/runs")" = 1 ] ||
    note "the slow node was not checked exactly once: $(grep -c "pi@slow' true" "$scratch/runs")"
  [ "$(grep -c -x -F "runuser|-l|benchop|-c|ssh 'pi@nodeA' true|" "$scratch/runs")" = 1 ] ||
    note "nodeA was not checked exactly once"
  # The due pass says so, and the record keeps why (the pushes start side
  # by side here; the unit tests hold their order).
  grep -q -F 'soon: slow unreachable: ssh: connect to host slow port 22: Connection timed out (checked ' \
    "$scratch/err" || note "the due pass did not say slow was unreachable"
  PATH="$stand_ins:$PATH" "$companion" status soon >"$scratch/status-after" 2>&1 || true
  grep -q -F 'warning: slow unreachable: ssh: connect to host slow port 22: Connection timed out' \
    "$scratch/status-after" || note "the record does not keep it: $(cat "$scratch/status-after")"

  [ "$(sort "$marks/seen" 2>/dev/null | tr '\n' ' ')" = "one1 saw two one2 saw two two1 saw one two2 saw one " ] ||
    note "the two descriptions' pushes did not run side by side: $(cat "$marks/seen" 2>/dev/null)"
  for exp in one two; do
    last_push=$(grep -n -E "^ssh\|pi@$exp[12]\|" "$scratch/runs" | tail -n 1 | cut -d: -f1)
    playbook=$(grep -n -E "^ansible-playbook\|.*exp_name=$exp\|" "$scratch/runs" | cut -d: -f1)
    [ -n "$last_push" ] && [ -n "$playbook" ] && [ "$playbook" -gt "$last_push" ] ||
      note "$exp's playbook (run $playbook) did not come after its pushes (last $last_push)"
  done
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
