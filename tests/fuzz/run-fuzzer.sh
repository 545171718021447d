#!/bin/sh
# Runs a fuzzer: first every kept regression case of its NAME once, then a
# fresh search from its seed corpus for SECONDS seconds. What it finds is
# left in a folder it names, to be mended and kept in regressions/NAME.
# Usage: run-fuzzer.sh FUZZER SECONDS NAME
set -eu
fuzzer=$1 seconds=$2 name=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cases=$(find "$here/regressions/$name" -type f ! -name .keep)
if [ -n "$cases" ]; then
  # shellcheck disable=SC2086
  "$fuzzer" $cases
fi
mkdir "$work/corpus"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$here/seeds/$name" || status=$?
if [ "$status" != 0 ]; then
  echo "the fuzzer found a failing input; kept in $work"
  exit "$status"
fi
rm -rf "$work"
