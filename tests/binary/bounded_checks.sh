#!/bin/bash
# What one account's descriptions can make the real daemon start stays
# bounded: five batches of 40 descriptions, one pass apart, each on a node
# whose ssh hangs, all within the minute before their start. Sampled every
# second: the hung checks and pushes never exceed two pools (the checks'
# and the pushes', 16 each), the daemon's copies never more than a few; its
# SIGTERM leaves none of them.
# Usage: bounded_checks.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

hung() { pgrep -c -f 'sleep 600' || true; }
copies() { pgrep -c -x nodefarmd || true; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh bob
  # Every batch within the check lead of one start, the next whole minute.
  second=$((10#$(date +%S)))
  [ "$second" -le 5 ] || sleep $((61 - second))
  start=$(date -d "+1 minute" +%Y-%m-%dT%H:%M)
  export NODEFARM_TEST_SSH_HOOK='case "$*" in *@hang*) exec sleep 600;; esac'
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  most_hung=0 most_copies=0
  sample() {
    local now
    now=$(hung); [ "$now" -le "$most_hung" ] || most_hung=$now
    now=$(copies); [ "$now" -le "$most_copies" ] || most_copies=$now
  }
  for batch in 1 2 3 4 5; do
    for i in $(seq 40); do
      name="b${batch}n$i"
      printf 'exp_id: %s\ndate: %s\ntime: 0:01\ndir: d\nnodes: [a@hang%s]\n' \
        "$((batch * 100 + i))" "$start" "$batch-$i" >"$drop/$name"
      chown bob "$drop/$name"
    done
    age_descriptions
    for _ in $(seq 10); do sample; sleep 1; done
  done
  for _ in $(seq 15); do sample; sleep 1; done
  [ "$most_hung" -gt 0 ] || note "no check or push ever hung: the test tests nothing"
  [ "$most_hung" -le 32 ] || note "$most_hung checks and pushes hung at once (bound 32)"
  [ "$most_copies" -le 4 ] || note "$most_copies nodefarmd processes at once (bound 4)"
  echo "at most $most_hung hung at once, $most_copies nodefarmd processes"
  kill -TERM "$daemon"
  wait "$daemon" || true
  sleep 1
  [ "$(hung)" = 0 ] || note "$(hung) hung checks or pushes outlived the daemon"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
