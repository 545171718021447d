#!/bin/bash
# One exp_id, one running playbook, through the real daemon and companion:
# another user's description of the same name while exp7 runs, a file whose
# rename to .started failed, and a state directory too full for any record.
# In each, never two live playbooks of one exp_id (read from /proc), and
# `status` and `stop` find the one that runs.
# Usage: one_exp_id.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

# Live playbooks of exp_N: the stand-in's processes, from /proc.
playbooks() {
  local n=0 pid line
  for pid in /proc/[0-9]*; do
    line=$(tr '\0' ' ' <"$pid/cmdline" 2>/dev/null) || continue
    case "$line" in *recording-stand-ins/ansible-playbook*"servernames=exp_$1 "*) n=$((n + 1)) ;; esac
  done
  echo "$n"
}
running7() { "$companion" status exp7 2>/dev/null | grep -q -x 'state: running'; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  describe() {  # describe NAME ID
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$2" >"$drop/$1"
  }
  describe exp7 7
  describe exp8 8
  mkdir -p "$drop/exp8.started/full"  # a directory: the rename fails
  age_descriptions
  export NODEFARM_TEST_PLAYBOOK_SECONDS=40
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 20 running7 || note "exp7 did not start"
  # Another user's exp7 while the first runs.
  describe exp7 7
  chown 65534:65534 "$drop/exp7"
  touch -d '-1 minute' "$drop/exp7"  # exp8 left as it was deployed
  # Two more passes: a time-check line each for exp7 and exp8 in each.
  seen=$(passes)
  until_true 30 passes_beyond $((seen + 4)) || note "the daemon made no two more passes"
  [ "$(playbooks 7)" = 1 ] || note "exp_id 7: $(playbooks 7) live playbooks"
  [ "$(playbooks 8)" = 1 ] || note "exp_id 8: $(playbooks 8) live playbooks"
  [ "$(cat "$ns"/records/*-ansible-playbook.args | tr '\0' '\n' | grep -c '^servernames=exp_8 ')" = 1 ] ||
    note "exp8, whose rename failed, was deployed again"
  [ "$(grep -c -F 'exp8: this very file was deployed already' "$scratch/err")" = 1 ] ||
    note "not one line for exp8: $(cat "$scratch/err")"
  grep -q -x -F 'exp7 waits: exp_id 7 belongs to exp7, whose playbook still runs; it is deployed once that has ended' \
    "$scratch/err" || note "no word of exp7 waiting"
  running7 || note "status exp7 does not show the running one: $("$companion" status exp7 2>&1)"
  "$companion" stop exp7 >"$scratch/stop" 2>&1 || note "stop exp7: $(cat "$scratch/stop")"
  grep -q '^stopped exp7 (playbook pid ' "$scratch/stop" || note "stop exp7 said: $(cat "$scratch/stop")"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true

  # No record can be written: the daemon's own knowledge holds other5.
  mount -t tmpfs -o size=64k tmpfs /var/lib/nodefarmd
  head -c 1M /dev/zero >/var/lib/nodefarmd/filler 2>/dev/null || true
  rm -rf "$drop"/*
  describe exp5 5
  describe other5 5
  age_descriptions
  : >"$scratch/out"
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err-full" &
  daemon=$!
  # Two passes: exp5 and other5 in the first, other5 alone in the second.
  until_true 30 passes_beyond 3 || note "the daemon with a full state directory made no two passes"
  [ "$(playbooks 5)" = 1 ] || note "full state directory: exp_id 5: $(playbooks 5) live playbooks"
  grep -q -E '^(exp5|other5) waits: exp_id 5 belongs to (exp5|other5), whose playbook still runs' \
    "$scratch/err-full" || note "nothing held with a full state directory: $(cat "$scratch/err-full")"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
