#!/bin/bash
# Peak resident memory of the real daemon over three passes of COUNT pending
# descriptions, and its own anonymous memory after them (smaps_rollup: what
# it allocated, without the libraries' pages every program of them maps),
# with its built-in paths, in a private mount namespace whose /home is a
# scratch tmpfs. As root. Prints figures; sets no target.
# With NODEFARM_BENCH_RECORDS=N, N ended deployments' records are there too.
# With NODEFARM_BENCH_DUE=yes, one description is due at every pass, and held
# there (its exp_id is a running deployment's: a record whose playbook is
# process 1), so that every pass reads the records and nothing runs.
# Usage: daemon-memory.sh NODEFARMD [COUNT...]   (default 100 1000 10000)
set -euo pipefail
bin=$1
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1000 10000)

if [ "${NODEFARM_BENCH_INSIDE:-}" = yes ]; then
  count=${counts[0]}
  # shellcheck source-path=SCRIPTDIR source=scratch-state.sh
  . "$(dirname "$0")/scratch-state.sh"
  for i in $(seq "$count"); do
    printf 'exp_id: %d\nname: benchmark run %d\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run%d\nnodes: [rate=10@node1, rate=20@node2, mode=fast@node3]\n' \
      "$i" "$i" "$i" >"$drop/exp$i"
  done
  write_records "${NODEFARM_BENCH_RECORDS:-0}"
  if [ "${NODEFARM_BENCH_DUE:-}" = yes ]; then
    init_start=$(awk '{ print $22 }' /proc/1/stat)
    printf 'description: running\nexp_id: 1\ndue: 1\nbegan: 1\nnode: node1 exit 0\ninventory: /etc/ansible/exp_1.hosts written\nplaybook pid: 1\nplaybook process start: %s\nplaybook started: 1\nduration: 9999999999\n' \
      "$init_start" >"$records/20260101T000000Z-exp_1.record"
    printf 'exp_id: 1\ndate: 2001-01-01T10:00\ntime: 1:30\narch: x86\ndir: due\nnodes: [a@node1]\n' >"$drop/exp1"
  fi
  # Settled already: a description younger than 2 s waits for a later pass.
  find "$drop" -type f -exec touch -d '-1 minute' {} +
  out=$(mktemp)
  "$bin" >"$out" &
  daemon=$!
  # Three passes write three time checks for each description.
  while [ "$(grep -c '^NOW : ' "$out")" -lt $((3 * count)) ]; do sleep 0.5; done
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon/status")
  anonymous=$(awk '/^Anonymous:/ { print $2 }' "/proc/$daemon/smaps_rollup")
  kill "$daemon"
  rm -f "$out"
  printf '%8d %10d KiB %10d KiB\n' "$count" "$peak" "$anonymous"
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "daemon-memory.sh: needs root for the namespace"; exit 1; }
printf '%8s %14s %14s (records: %s)\n' pending "peak resident" anonymous "${NODEFARM_BENCH_RECORDS:-0}"
for count in "${counts[@]}"; do
  NODEFARM_BENCH_INSIDE=yes unshare --mount --propagation private -- "$0" "$bin" "$count"
done
