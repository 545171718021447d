#!/bin/bash
# The web view under load, on loopback inside private namespaces, over the
# web test's state (tests/web/state.sh) and N more ended records:
# bench/web_load.py's 200 clients (ab, from apache2-utils) side by side and
# one that sends its header a byte a second, against /deployments and then
# /; then the same load against STATIC_SERVER (bench/static_server.cpp)
# giving the very bytes of each page, the yardstick. As root; prints
# figures, sets no target.
# With NODEFARM_BENCH_BUILDS=N, no load: each page is built N times, alone,
# and the median time said.
# Usage: [NODEFARM_BENCH_RECORDS=N] [NODEFARM_BENCH_PAGES='/api/status ...']
#        [NODEFARM_BENCH_BUILDS=N] web-load.sh NODEFARM STATIC_SERVER [CLIENTS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../tests
export NODEFARM_TESTS=$tests
source "$tests/binary/namespace.sh"
if [ "${1:-}" = --inside ]; then
  scratch=$2 companion=$3 static=$4 clients=${5:-200} seconds=${6:-10}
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
  if [ -n "${NODEFARM_BENCH_BUILDS:-}" ]; then
    # What each page costs to build, alone: a query of its own each time,
    # so that none is a kept page.
    for page in ${NODEFARM_BENCH_PAGES:-/deployments /}; do
      for i in $(seq "$NODEFARM_BENCH_BUILDS"); do
        case $page in *\?*) asked="$page&bench=$i" ;; *) asked="$page?bench=$i" ;; esac
        curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:8470$asked"
      done | sort -n | awk -v page="$page" '{ t[NR] = $1 } END {
        printf "%s built %d times: median %.1f ms, fastest %.1f ms\n", page, NR, t[int((NR + 1) / 2)] * 1000, t[1] * 1000 }'
    done
    kill "$web"
    wait "$web" || true
    exit 0
  fi
  for page in ${NODEFARM_BENCH_PAGES:-/deployments /}; do
    echo "the web view:"
    /usr/bin/python3 "$here/web_load.py" "http://127.0.0.1:8470$page" "$web" "$clients" "$seconds"
    curl -s -o "$scratch/page" -w '%{content_type}' "http://127.0.0.1:8470$page" >"$scratch/type"
    "$static" "$scratch/page" 8471 "$(cat "$scratch/type")" >"$scratch/static-out" &
    served=$!
    until_true 20 grep -q serving "$scratch/static-out"
    echo "the same $(stat -c %s "$scratch/page") bytes from a static server:"
    /usr/bin/python3 "$here/web_load.py" "http://127.0.0.1:8471$page" "$served" "$clients" "$seconds" --no-slow
    kill "$served"
    wait "$served" || true
  done
  kill "$web"
  wait "$web" || true
  cat "$scratch/web-err"
  exit 0
fi
run_inside "$0" "$@"
