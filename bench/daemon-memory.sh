#!/bin/bash
# Peak resident memory of the real daemon over three passes of COUNT pending
# descriptions, with its built-in paths, in a private mount namespace whose
# /home is a scratch tmpfs. As root. Prints figures; sets no target.
# With NODEFARM_BENCH_RECORDS=N, N ended deployments' records are there too.
# Usage: daemon-memory.sh NODEFARMD [COUNT...]   (default 100 1000 10000)
set -euo pipefail
bin=$1
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1000 10000)

if [ "${NODEFARM_BENCH_INSIDE:-}" = yes ]; then
  count=${counts[0]}
  mount -t tmpfs nodefarm-bench /home
  # Its lock goes into /var/lib/nodefarmd, kept off the host.
  mount -t tmpfs nodefarm-bench-state /var/lib
  drop=/home/benchop/NODEFARM/toflash
  mkdir -p "$drop"
  for i in $(seq "$count"); do
    printf 'exp_id: %d\nname: benchmark run %d\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run%d\nnodes: [rate=10@node1, rate=20@node2, mode=fast@node3]\n' \
      "$i" "$i" "$i" >"$drop/exp$i"
  done
  records=/var/lib/nodefarmd/records
  mkdir -p "$records"
  for i in $(seq "${NODEFARM_BENCH_RECORDS:-0}"); do
    printf 'description: done%d\nexp_id: %d\ntitle: \ndue: 1\nbegan: 1\nsequence: %d\nnode: node1 exit 0\nnode: node2 exit 0\ninventory: /etc/ansible/exp_%d.hosts written\nplaybook pid: 1\nplaybook process start: 1\nplaybook: exit 0\nended: 2\n' \
      "$i" "$i" "$i" "$i" >"$records/20260101T$(printf %06d "$i")Z-exp_$i.record"
  done
  # Settled already: a description younger than 2 s waits for a later pass.
  find "$drop" -type f -exec touch -d '-1 minute' {} +
  out=$(mktemp)
  "$bin" >"$out" &
  daemon=$!
  # Three passes write three time checks for each description.
  while [ "$(grep -c '^NOW : ' "$out")" -lt $((3 * count)) ]; do sleep 0.5; done
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon/status")
  kill "$daemon"
  rm -f "$out"
  printf '%8d %10d KiB\n' "$count" "$peak"
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "daemon-memory.sh: needs root for the namespace"; exit 1; }
printf '%8s %14s (records: %s)\n' pending "peak resident" "${NODEFARM_BENCH_RECORDS:-0}"
for count in "${counts[@]}"; do
  NODEFARM_BENCH_INSIDE=yes unshare --mount --propagation private -- "$0" "$bin" "$count"
done
