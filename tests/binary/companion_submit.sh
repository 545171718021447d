#!/bin/sh
# The real nodefarm submitting into a scratch drop directory: a description
# goes in, a second one booking the same node at the same time is refused
# with the conflict and goes in with --force, saying what it overrode; a
# warning never blocks; and each mistake that would make the daemon do what
# its writer surely did not mean is refused, named, and goes in with
# --force.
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
grep -q -x -F "nodefarm: when its nodes are free: nodefarm when --nodes-of '$scratch/second'" "$scratch/err" ||
  fail "no word of when"
submit --force "$scratch/second"
[ "$status" = 0 ] && [ -f "$scratch/drop/second" ] || fail "second was not forced in"
grep -q -x -F 'overrode 1 conflict (--force)' "$scratch/out" || fail "what --force overrode"
submit "$scratch/third"
[ "$status" = 0 ] && [ -f "$scratch/drop/third" ] || fail "a warning blocked third"
grep -q -F 'warning: line 3 (time): "0:02:30" does not read as HH:MM' "$scratch/err" ||
  fail "third's warning"

# From standard input, with its NAME; check reads it too.
printf 'exp_id: 30\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@p1]\n' >"$scratch/piped"
"$companion" --drop-dir "$scratch/drop" check - <"$scratch/piped" >"$scratch/out" 2>"$scratch/err" ||
  fail "check - did not read standard input"
status=0
"$companion" --drop-dir "$scratch/drop" submit - piped <"$scratch/piped" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" = 0 ] && cmp -s "$scratch/drop/piped" "$scratch/piped" || fail "submit - piped"
grep -q -x 'submitted piped: starts 2999-01-01 10:00, in [0-9]* d [0-9]* h [0-9]* min' "$scratch/out" ||
  fail "submit did not say when it starts"

# name | description | the mistake named
while IFS='|' read -r name text line; do
  printf "$text" >"$scratch/$name"
  submit "$scratch/$name"
  [ "$status" = 1 ] && [ ! -e "$scratch/drop/$name" ] || fail "$name was not refused"
  grep -q -x -F -- "$line" "$scratch/err" || fail "$name: not named as $line"
  grep -q -x -F "nodefarm: $name not submitted (--force submits it all the same)" "$scratch/err" ||
    fail "$name: no word of --force"
  status=0
  "$companion" --drop-dir "$scratch/drop" check "$scratch/$name" >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] || fail "$name: check exited $status, not 1"
  submit --force "$scratch/$name"
  [ "$status" = 0 ] && [ -f "$scratch/drop/$name" ] || fail "$name was not forced in"
  grep -q -E '^overrode [0-9]+ mistakes? (and [0-9]+ conflicts? )?\(--force\)$' "$scratch/out" ||
    fail "$name: what --force overrode"
done <<'ROWS'
typo|exp_id: 20\ndate: 24/12/2026 10:00\ntime: 1:00\ndir: d\nnodes: [a@m1]\n|mistake: line 2 (date): "24/12/2026 10:00" is not YYYY-MM-DDTHH:MM: unreadable, and the daemon starts it at once
past|exp_id: 21\ndate: 2001-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@m2]\n|mistake: line 2 (date): "2001-01-01T10:00" lies more than 5 minutes in the past; the daemon deploys it at once
noday|exp_id: 22\ndate: 2999-02-30T10:00\ntime: 1:00\ndir: d\nnodes: [a@m3]\n|mistake: line 2 (date): "2999-02-30T10:00" is a day that does not exist; the daemon starts at Sat Mar  2 10:00:00 2999
nonodes|exp_id: 23\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\n|mistake: line 4 (nodes): no nodes at all; nothing is pushed and the playbook gets an empty group
nearkey|exp_id: 24\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@m4]\nnmae: x\n|mistake: line 6 (nmae): the daemon knows no key "nmae" and ignores this line; did you mean "name"?
nosource|exp_id: 25\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\narch: arm\nfile: p.c\nnodes: [a@m5]\n|mistake: line 6 (file): the compile needs "d/p.c" in /home/benchop/NODEFARM/files/, which is not there
brackets|exp_id: 26\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: alpha@m6, beta@m7\n|mistake: line 5 (nodes): the list does not begin with [; the daemon drops its first character, so "alpha@m6" reads as "lpha@m6" (write [alpha@m6, beta@m7])
ROWS
# A typo of a key the daemon needs: the problem, and the hint beside it.
printf 'exp_di: 13\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@q1]\n' >"$scratch/exp13"
submit "$scratch/exp13"
[ "$status" = 1 ] || fail "exp13 was not refused"
grep -q -x -F 'mistake: line 1 (exp_di): the daemon knows no key "exp_di" and ignores this line; did you mean "exp_id"?' \
  "$scratch/err" && grep -q -x -F 'exp13: exp_id: is missing' "$scratch/err" || fail "exp13: the hint beside the problem"
# An unreadable date is said to be so, never shown as the year it parses as.
"$companion" --drop-dir "$scratch/drop" check "$scratch/typo" >"$scratch/out" 2>&1 || true
grep -q -x 'start: unreadable (the daemon starts it at once)' "$scratch/out" || fail "check showed the typo's start"
"$companion" --drop-dir "$scratch/drop" queue >"$scratch/out" 2>&1
grep -q -P '^typo\t20\t.*\tunreadable\t-\tat once\t' "$scratch/out" ||
  fail "queue showed the typo's start"
echo ok
