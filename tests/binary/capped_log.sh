#!/bin/bash
# A playbook that prints 1 GB as fast as it can, through the real daemon
# with its built-in limits: its log on disk, sampled all along, never holds
# much more than its first 1 MiB and last 4 MiB (the rest given back to the
# file system as it comes), and is left compact at the end; the daemon's
# own output gets as much, and the record says the log was cut.
# Usage: capped_log.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"


if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  printf 'exp_id: 7\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/exp7"
  age_descriptions
  export NODEFARM_TEST_PLAYBOOK_HOOK="yes 'a line of the playbook, printed again and again' | head -c 1000000000"
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  # The log's blocks on disk every 50 ms, the most kept.
  most=0
  for _ in $(seq 2400); do
    grep -q 'exp7: the background command ended' "$scratch/err" && break
    for log in /var/lib/nodefarmd/records/*.log; do
      [ -e "$log" ] || continue
      used=$(( $(stat -c %b "$log") * $(stat -c %B "$log") ))
      [ "$used" -gt "$most" ] && most=$used
    done
    sleep 0.05
  done
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  echo "the log held at most $most bytes on disk while it was written" >>"$scratch/measured"
  cat "$scratch/measured"
  # The cap, the slack and room for what a fast writer adds between two
  # looks on a loaded machine: the figure to watch is the one measured.
  [ "$most" -le $(( (5 + 1 + 8) * 1024 * 1024 )) ] || note "the log held $most bytes on disk while it was written"
  log=$(ls /var/lib/nodefarmd/records/*.log)
  size=$(stat -c %s "$log") used=$(( $(stat -c %b "$log") * $(stat -c %B "$log") ))
  [ "$size" -le $(( 5 * 1024 * 1024 + 65536 )) ] || note "the ended log is $size bytes long: its hole is left"
  [ "$used" -le $(( 5 * 1024 * 1024 + 65536 )) ] || note "the log holds $used bytes on disk"
  tr -d '\000' <"$log" | cmp -s - "$log" || note "the raw log holds NUL bytes"
  out=$(stat -c %s "$scratch/out")
  [ "$out" -le $(( 5 * 1024 * 1024 + 65536 )) ] || note "the daemon's output got $out bytes"
  grep -q "^--- exp7: [0-9]* bytes of the playbook's output not copied here" "$scratch/out" ||
    note "the daemon's output does not say what it left out"
  grep -q '^log cut: [0-9]* bytes$' /var/lib/nodefarmd/records/*.record || note "the record does not say the log was cut"
  "$companion" status --log exp7 >"$scratch/shown"
  shown=$(stat -c %s "$scratch/shown")
  [ "$shown" -le $(( 5 * 1024 * 1024 + 65536 )) ] || note "status --log gave $shown bytes"
  [ "$(head -c 1048576 "$scratch/shown" | tail -c 10)" != "" ] || note "no first MiB"
  tail -c +1048577 "$scratch/shown" | sed -n 2p | grep -q "^--- nodefarm: [0-9]* bytes of the playbook's output were cut here ---$" ||
    note "status --log: no cut line after the first MiB"
  grep -q '^PLAY RECAP' "$scratch/shown" || note "status --log: the summary at the end is lost"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
