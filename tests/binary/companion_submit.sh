#!/bin/sh
# The real nodefarm submitting into a scratch drop directory: a description
# goes in, a second one booking the same node at the same time is refused
# with the conflict and goes in with --force, saying what it overrode; a
# warning never blocks.
# Usage: companion_submit.sh NODEFARM
set -eu
companion=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/drop"
fail() { echo "FAIL: $*"; echo "--- out"; cat "$scratch/out"; echo "--- err"; cat "$scratch/err"; exit 1; }
submit() {
  status=0
  "$companion" --drop-dir "$scratch/drop" submit "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
}
printf 'exp_id: 7\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@n1]\n' >"$scratch/first"
printf 'exp_id: 8\ndate: 2999-01-01T10:30\ntime: 1:00\ndir: d\nnodes: [b@n1]\n' >"$scratch/second"
printf 'exp_id: 9\ndate: 2999-01-01T20:00\ntime: 0:02:30\ndir: d\nnodes: [c@n1]\n' >"$scratch/third"

submit "$scratch/first"
[ "$status" = 0 ] && [ -f "$scratch/drop/first" ] || fail "first was not submitted"
submit "$scratch/second"
[ "$status" = 1 ] && [ ! -e "$scratch/drop/second" ] || fail "second was not refused"
grep -q -x -F 'conflict: node n1 is booked by first (exp_id 7) from 2999-01-01 10:00 to 11:00' "$scratch/err" ||
  fail "the conflict was not named"
grep -q -x -F 'nodefarm: second not submitted (--force submits it all the same)' "$scratch/err" ||
  fail "no word of --force"
submit --force "$scratch/second"
[ "$status" = 0 ] && [ -f "$scratch/drop/second" ] || fail "second was not forced in"
grep -q -x -F 'overrode 1 conflict (--force)' "$scratch/out" || fail "what --force overrode"
submit "$scratch/third"
[ "$status" = 0 ] && [ -f "$scratch/drop/third" ] || fail "a warning blocked third"
grep -q -F 'warning: line 3 (time): "0:02:30" does not read as HH:MM' "$scratch/err" ||
  fail "third's warning"
echo ok
