#!/bin/bash
# The operator's limits in /etc/nodefarmd/limits, judged the same by
# nodefarm check, nodefarm submit and the real daemon's due pass: each rule
# broken is named with its figure by all three, check fails, submit refuses
# (root's --force places it, and the daemon deploys what root placed), the
# daemon refuses a file dropped directly and runs nothing of it; an exempt
# account and a booking within them go through; a rule tightened after a
# submit is the daemon's to refuse; a file others may write is never taken
# for no limits.
# Usage: limits.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  groupadd nfstudents
  groupadd nfstaff
  for who in alice bob carol dave erin; do useradd -M -s /bin/sh "$who"; done
  usermod -a -G nfstudents bob
  usermod -a -G nfstaff carol
  mkdir -p /etc/nodefarmd
  cat >/etc/nodefarmd/limits <<'LIMITS'
# One testbed, shared fairly.
longest: 4h
most nodes: 2
longest for nfstudents: 1h
exempt: @nfstaff
LIMITS
  submitted=/home/submitted written=/home/written
  mkdir "$submitted" "$written" && chmod 1777 "$submitted"
  as() { local who=$1; shift; setpriv --reuid "$who" --regid "$(id -g "$who")" --init-groups -- "$@"; }
  # name | account | nodes | time | day | what all three say ("" for nothing)
  cat >"$scratch/rows" <<'ROWS'
long|alice|a@n1|6:00|01|alice's booking would last 6 h; the limit is 4 h
wide|alice|a@n2, b@n3, c@n4|1:00|02|alice would hold 3 nodes at once; the limit is 2
student|bob|a@n5|2:00|03|bob's booking would last 2 h; the limit is 1 h
exempt|carol|a@n6|6:00|04|
fits|erin|a@n7|1:00|05|
tightened|dave|a@n8|1:00|06|
forced|root|a@n9|6:00|07|root's booking would last 6 h; the limit is 4 h
ROWS
  n=20
  while IFS='|' read -r name who nodes time day said; do
    n=$((n + 1))
    printf 'exp_id: %s\ndate: 2999-01-%sT10:00\ntime: %s\ndir: d\nnodes: [%s]\n' \
      "$n" "$day" "$time" "$nodes" >"$written/$name"
    chmod 644 "$written/$name"
    status=0
    as "$who" "$companion" --drop-dir "$submitted" check "$written/$name" >"$scratch/check-$name" 2>&1 ||
      status=$?
    if [ -n "$said" ]; then
      [ "$status" = 1 ] || note "$name: check exited $status, not 1"
      grep -q -x -F "limit: $said" "$scratch/check-$name" || note "$name: check did not say: $said"
    else
      [ "$status" = 0 ] || note "$name: check exited $status: $(grep '^limit' "$scratch/check-$name")"
    fi
    status=0
    as "$who" "$companion" --drop-dir "$submitted" submit "$written/$name" >"$scratch/submit-$name" 2>&1 ||
      status=$?
    if [ -n "$said" ]; then
      [ "$status" = 1 ] && [ ! -e "$submitted/$name" ] || note "$name: submit was not refused"
      grep -q -x -F "limit: $said" "$scratch/submit-$name" || note "$name: submit did not say: $said"
    else
      [ "$status" = 0 ] && [ -e "$submitted/$name" ] || note "$name: submit refused it"
    fi
  done <"$scratch/rows"
  # Only root forces past a limit; alice's --force does not.
  status=0
  as alice "$companion" --drop-dir "$submitted" submit --force "$written/long" >"$scratch/forced-alice" 2>&1 ||
    status=$?
  [ "$status" = 1 ] && [ ! -e "$submitted/long" ] || note "alice forced past a limit"
  grep -q -x -F 'nodefarm: long not submitted (only root submits past the operator'"'"'s limits)' \
    "$scratch/forced-alice" || note "alice's refusal: $(cat "$scratch/forced-alice")"
  "$companion" --drop-dir "$submitted" submit --force "$written/forced" >"$scratch/forced-root" 2>&1 ||
    note "root's --force: $(cat "$scratch/forced-root")"
  grep -q -x -F 'overrode 1 limit (--force)' "$scratch/forced-root" || note "what root's --force overrode"

  # A rule tightened after dave's submit: the daemon refuses it.
  echo 'longest for dave: 30min' >>/etc/nodefarmd/limits
  while IFS='|' read -r name who nodes time day said; do
    sed 's/^date: .*/date: 2001-01-01T00:00/' "$written/$name" >"$drop/$name"
    chown "$who" "$drop/$name"
  done <"$scratch/rows"
  age_descriptions
  deployed() { [ -e "$drop/exempt.started" ] && [ -e "$drop/fits.started" ] && [ -e "$drop/forced.started" ]; }
  NODEFARM_TEST_PLAYBOOK_SECONDS=1 PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 60 deployed || note "exempt, fits and forced were not all deployed: $(ls "$drop")"
  seen=$(passes)
  until_true 30 passes_beyond $((seen + 4)) || note "no second pass"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  while IFS='|' read -r name who nodes time day said; do
    [ "$name" = tightened ] && said="dave's booking would last 1 h; the limit is 30 min"
    [ "$name" = forced ] && said=
    if [ -n "$said" ]; then
      [ -e "$drop/$name" ] && [ ! -e "$drop/$name.started" ] || note "$name: the daemon deployed it"
      [ "$(grep -c -x -F "$name: refused by the operator's limits: $said" "$scratch/err")" = 1 ] ||
        note "$name: the daemon did not say once: $said"
      "$companion" queue >"$scratch/queue" 2>&1 || true
      grep -q -F "$said" "$scratch/queue" || note "$name: queue does not show the refusal"
    fi
  done <"$scratch/rows"
  ! grep -q -E 'Starting deployment of "\[(2[1-3]|26)\]' "$scratch/out" ||
    note "a refused description was announced as starting"

  # Across midnight, the day as the clock has it: in a zone where it is
  # 23:xx now, a 3-hour booking breaks "a day" on tomorrow, for all three.
  while [ "$(date -u +%M)" -ge 57 ]; do sleep 5; done
  offset=$(( (23 - 10#$(date -u +%H) + 24) % 24 ))
  [ "$offset" -le 14 ] || offset=$((offset - 24))
  if [ "$offset" -ge 0 ]; then zone=Etc/GMT-$offset; else zone=Etc/GMT+$((-offset)); fi
  export TZ=$zone
  tomorrow=$(date -d 'tomorrow 12:00' +%Y-%m-%d)
  echo 'node-hours a day: 1' >/etc/nodefarmd/limits
  printf 'exp_id: 50\ndate: %s\ntime: 3:00\ndir: d\nnodes: [a@n50]\n' \
    "$(date -d '+2 minutes' +%Y-%m-%dT%H:%M)" >"$written/night"
  chmod 644 "$written/night"
  said_day="erin would hold [0-9.]+ node-hours on $tomorrow; the limit is 1 a day"
  for step in check submit; do
    status=0
    as erin "$companion" --drop-dir "$submitted" "$step" "$written/night" >"$scratch/$step-night" 2>&1 ||
      status=$?
    [ "$status" = 1 ] || note "night: $step exited $status"
    grep -q -x -E "limit: $said_day" "$scratch/$step-night" ||
      note "night: $step did not say: $said_day ($(grep '^limit' "$scratch/$step-night"))"
  done
  sed 's/^date: .*/date: 2001-01-01T00:00/' "$written/night" >"$drop/night"
  chown erin "$drop/night"
  age_descriptions
  "$bin" >"$scratch/out-night" 2>"$scratch/err-night" &
  daemon=$!
  refused_night() { grep -q -x -E "night: refused by the operator's limits: $said_day" "$scratch/err-night"; }
  until_true 40 refused_night || note "night: the daemon did not say: $said_day ($(grep '^night' "$scratch/err-night"))"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  rm -f "$drop/night"
  unset TZ

  # A file others may write is never taken for none: check says so.
  chmod 666 /etc/nodefarmd/limits
  status=0
  as alice "$companion" --drop-dir "$submitted" check "$written/fits" >"$scratch/check-unsafe" 2>&1 || status=$?
  [ "$status" = 1 ] || note "check took a file others may write: exit $status"
  grep -q -x -F 'limit: the limits file /etc/nodefarmd/limits cannot be read (others may write it)' \
    "$scratch/check-unsafe" || note "check did not say the file cannot be read"
  # Nor does the daemon: what is due waits, said once.
  printf 'exp_id: 40\ndate: 2001-01-01T00:00\ntime: 0:10\ndir: d\nnodes: [a@n10]\n' >"$drop/waits"
  chown erin "$drop/waits"
  age_descriptions
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-unsafe" 2>"$scratch/err-unsafe" &
  daemon=$!
  waited() { [ "$(grep -c '^NOW : ' "$scratch/out-unsafe")" -ge 10 ]; }
  until_true 40 waited || note "no two passes with a limits file others may write"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  [ -e "$drop/waits" ] && ! grep -q 'Starting deployment of "\[40\]' "$scratch/out-unsafe" ||
    note "deployed while the limits file could not be read"
  [ "$(grep -c -x -F 'nodefarmd: the limits file /etc/nodefarmd/limits cannot be read (others may write it); what is due waits until it can be read' "$scratch/err-unsafe")" = 1 ] ||
    note "the daemon did not say once that the limits file cannot be read"
  exit 0
fi

run_and_report "$0" "$@"
