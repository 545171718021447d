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
  # shellcheck source-path=SCRIPTDIR source=scratch-state.sh
  . "$(dirname "$0")/scratch-state.sh"
  for i in $(seq "$count"); do
    printf 'exp_id: %d\nname: benchmark run %d\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run%d\nnodes: [rate=10@node%d, rate=20@node%d]\n' \
      "$i" "$i" "$i" $((i % 128)) $(((i + 1) % 128)) >"$drop/exp$i"
  done
  write_records "$count"
  chown -R nobody "$drop"
  printf '%8d' "$count"
  for cmd in status queue "check exp1"; do
    read -r -a args <<<"$cmd"
    # The peak of runuser's descendants: the companion's.
    /usr/bin/time -o /var/lib/nodefarm-bench-peak -f '%M' runuser -u nobody -- "$bin" "${args[@]}" \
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
