#!/bin/bash
# The real daemon reads the time zone once per pass, and notices a change
# of /etc/localtime at the next pass: its time-check lines go from UTC to
# Tokyo's clock once the link is changed, with nothing restarted. Then in
# Dublin, whose summer is its standard time, dates the clocks skip and show
# twice read as `nodefarm check` reads them, beside others.
# Usage: time_zone.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  ln -sfn /usr/share/zoneinfo/UTC /etc/localtime
  printf 'exp_id: 7\ndate: 2999-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/later"
  age_descriptions
  PATH="$stand_ins:$PATH" env -u TZ "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 30 passes_beyond 1 || note "no first pass"
  ln -sfn /usr/share/zoneinfo/Asia/Tokyo /etc/localtime
  until_true 30 passes_beyond 2 || note "no second pass"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  # Each line read back in the zone it should be in gives the time it was
  # written, give or take the test's own seconds.
  close_to_now() {  # close_to_now ZONE TEXT
    local when
    when=$(TZ=$1 date -d "$2" +%s)
    [ $(( $(date +%s) - when )) -ge 0 ] && [ $(( $(date +%s) - when )) -le 60 ]
  }
  first=$(sed -n 's/^NOW : //p' "$scratch/out" | head -n 1)
  second=$(sed -n 's/^NOW : //p' "$scratch/out" | sed -n 2p)
  close_to_now UTC "$first" || note "the first pass was not in UTC: $first"
  close_to_now Asia/Tokyo "$second" || note "the pass after the change was not in Tokyo's time: $second"

  ln -sfn /usr/share/zoneinfo/Europe/Dublin /etc/localtime
  rm -f "$drop/later"
  dates="2027-03-28T01:30 2027-10-31T01:30 2027-07-01T10:00 2027-10-31T03:00 2027-01-15T10:00"
  n=0
  for date in $dates; do
    n=$((n + 1))
    printf 'exp_id: %s\ndate: %s\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$n" "$date" >"$drop/d$n"
  done
  age_descriptions
  : >"$scratch/out"
  PATH="$stand_ins:$PATH" env -u TZ "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 30 passes_beyond 1 || note "no pass in Dublin"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  sed -n 's/^ \/ EXP : //p' "$scratch/out" | sort >"$scratch/daemon-starts"
  for n in $(seq "$n"); do
    env -u TZ "$companion" check "$drop/d$n" | sed -n 's/^start: \(.*\) (local time).*/\1/p'
  done | sort >"$scratch/check-starts"
  cmp -s "$scratch/daemon-starts" "$scratch/check-starts" ||
    note "the daemon and check disagree: $(paste "$scratch/daemon-starts" "$scratch/check-starts")"
  grep -q -x 'Sun Mar 28 02:30:00 2027' "$scratch/daemon-starts" ||
    note "Dublin's skipped 01:30 does not start after the gap: $(cat "$scratch/daemon-starts")"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
