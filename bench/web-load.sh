#!/bin/bash
# The web view under load, on loopback inside private namespaces, over the
# web test's state (tests/web/state.sh): bench/web_load.py's 200 clients
# side by side and one that sends its header a byte a second, against
# /deployments and then /. As root; prints figures, sets no target.
# Usage: [NODEFARM_BENCH_RECORDS=N] [NODEFARM_BENCH_PAGES='/api/status ...']
#        web-load.sh NODEFARM [CLIENTS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../tests
export NODEFARM_TESTS=$tests
source "$tests/binary/namespace.sh"
if [ "${1:-}" = --inside ]; then
  scratch=$2 companion=$3 clients=${4:-200} seconds=${5:-10}
  prepare_tree
  ip link set lo up
  source "$tests/web/state.sh"
  make_web_state >/dev/null
  chmod 755 "$scratch"
  mkdir -m 777 "$scratch/home"
  # A thousand more records (NODEFARM_BENCH_RECORDS), so that each page
  # reads what a busy testbed has.
  for i in $(seq 100 $((99 + ${NODEFARM_BENCH_RECORDS:-1000}))); do
    printf 'description: done%d\nexp_id: %d\ndue: 1\nbegan: 1\nsequence: %d\nowner: alice\nnode: node1 exit 0\ninventory: x written\nplaybook pid: 1\nplaybook process start: 1\nplaybook: exit 0\nended: 2\n' \
      "$i" "$i" "$i" >"$records/20260101T$(printf %06d "$i")Z-exp_$i.record"
  done
  ulimit -n 4096
  HOME="$scratch/home" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$companion" web --listen 127.0.0.1:8470 >"$scratch/web-out" 2>"$scratch/web-err" &
  web=$!
  until_true 20 grep -q serving "$scratch/web-out"
  for page in ${NODEFARM_BENCH_PAGES:-/deployments /}; do
    /usr/bin/python3 "$here/web_load.py" http://127.0.0.1:8470 "$web" "$clients" "$seconds" "$page"
  done
  kill "$web"
  wait "$web" || true
  cat "$scratch/web-err"
  exit 0
fi
run_inside "$0" "$@"
