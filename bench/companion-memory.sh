#!/bin/bash
# Peak resident memory of the real companion's status, queue and check
# over COUNT pending descriptions (on 128 shared nodes) beside COUNT ended
# deployments' records, with its built-in paths, in a private mount
# namespace whose /home and /var/lib are scratch tmpfs. As root; each
# command runs as nobody. Prints figures; sets no target.
# Usage: companion-memory.sh NODEFARM [COUNT...]   (default 10000)
set -euo pipefail
bin=$1
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000)

if [ "${NODEFARM_BENCH_INSIDE:-}" = yes ]; then
  count=${counts[0]}
  mount -t tmpfs nodefarm-bench /home
  mount -t tmpfs nodefarm-bench-state /var/lib
  drop=/home/benchop/NODEFARM/toflash
  mkdir -p "$drop"
  for i in $(seq "$count"); do
    printf 'exp_id: %d\nname: benchmark run %d\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run%d\nnodes: [rate=10@node%d, rate=20@node%d]\n' \
      "$i" "$i" "$i" $((i % 128)) $(((i + 1) % 128)) >"$drop/exp$i"
  done
  records=/var/lib/nodefarmd/records
  mkdir -p "$records"
  for i in $(seq "$count"); do
    printf 'description: done%d\nexp_id: %d\ntitle: \ndue: 1\nbegan: 1\nsequence: %d\nnode: node1 exit 0\nnode: node2 exit 0\ninventory: /etc/ansible/exp_%d.hosts written\nplaybook pid: 1\nplaybook process start: 1\nplaybook: exit 0\nended: 2\n' \
      "$i" "$i" "$i" "$i" >"$records/20260101T$(printf %06d "$i")Z-exp_$i.record"
  done
  chown -R nobody "$drop"
  printf '%8d' "$count"
  for cmd in status queue "check exp1"; do
    # The peak of runuser's descendants: the companion's.
    /usr/bin/time -o /var/lib/nodefarm-bench-peak -f '%M' runuser -u nobody -- "$bin" $cmd \
      >/dev/null 2>&1 || true
    # check's exit says what it found; time says so before its figure.
    peak=$(tail -1 /var/lib/nodefarm-bench-peak)
    printf ' %12s' "$peak KiB"
  done
  printf '\n'
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "companion-memory.sh: needs root for the namespace"; exit 1; }
printf '%8s %12s %12s %12s   (peak resident, as many records beside)\n' pending status queue check
for count in "${counts[@]}"; do
  NODEFARM_BENCH_INSIDE=yes unshare --mount --propagation private -- "$0" "$bin" "$count"
done
