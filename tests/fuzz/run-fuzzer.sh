#!/bin/sh
# Runs the description fuzzer: first every kept regression case once, then
# a fresh search from the seed corpus for SECONDS seconds. What it finds is
# left in a folder it names, to be mended and kept in regressions/.
# Usage: run-fuzzer.sh FUZZER SECONDS
set -eu
fuzzer=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cases=$(find "$here/regressions" -type f ! -name .keep)
if [ -n "$cases" ]; then
  # shellcheck disable=SC2086
  "$fuzzer" $cases
fi
mkdir "$work/corpus"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$here/seeds" || status=$?
if [ "$status" != 0 ]; then
  echo "the fuzzer found a failing input; kept in $work"
  exit "$status"
fi
rm -rf "$work"
