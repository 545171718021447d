#!/bin/bash
# Stopping one's own experiment without root, through the real daemon and
# companion: the spool's modes, a stop by another user (refused, in the
# record and to the requester, the playbook untouched), by the owner
# (stopped, through the daemon), a flood of requests (a bounded number per
# pass, each of bounded size), and root's own stop once the daemon is gone.
# Usage: stop_requests.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

state_is() { { "$companion" status "$1" 2>/dev/null || true; } | grep -q -E "^state: $2( \(|$)"; }
as() { local who=$1; shift; setpriv --reuid "$who" --regid "$who" --init-groups -- "$@"; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh alice
  useradd -M -s /bin/sh bob
  describe() {  # describe NAME ID OWNER
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$2" >"$drop/$1"
    chown "$3" "$drop/$1"
  }
  describe exp7 7 alice
  # Never due: a time-check line at every pass.
  describe later 9 alice
  sed -i 's/^date: .*/date: 2099-01-01T00:00/' "$drop/later"
  age_descriptions
  export NODEFARM_TEST_PLAYBOOK_SECONDS=120
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 20 state_is exp7 running || note "exp7 did not start"
  spool=/var/lib/nodefarmd/requests
  [ "$(stat -c '%a %U' "$spool")" = "1733 root" ] || note "the spool is $(stat -c '%a %U' "$spool")"
  [ "$(stat -c '%a %U' /var/lib/nodefarmd/stop-answers)" = "711 root" ] ||
    note "the answers are $(stat -c '%a %U' /var/lib/nodefarmd/stop-answers)"
  as bob ls "$spool" >/dev/null 2>&1 && note "bob can list the spool"

  status=0
  as bob "$companion" stop exp7 >"$scratch/bob-out" 2>"$scratch/bob-err" || status=$?
  [ "$status" = 1 ] || note "bob's stop exited $status"
  grep -q -x -F 'nodefarm: bob may not stop it: only its owner (alice), the operator account benchop or root may' \
    "$scratch/bob-err" || note "bob was told: $(cat "$scratch/bob-err")"
  state_is exp7 running || note "bob's request stopped exp7"
  { "$companion" status exp7 || true; } | grep -q '^stop refused at .*: bob may not stop it' ||
    note "the record does not say bob's stop was refused"
  grep -q -x 'exp7: refused a stop: bob may not stop it: .*' "$scratch/err" ||
    note "the daemon did not say it refused bob"

  # A flood from bob: what a pass takes is bounded, and every file goes.
  for i in $(seq 40); do
    if [ "$i" -le 3 ]; then head -c 5000 /dev/zero; else printf 'stop nothing.record\n'; fi |
      as bob sh -c "cat >$spool/flood-$i.request"
  done
  seen=$(passes)
  until_true 30 passes_beyond $((seen + 1)) || note "no pass after the flood"
  sleep 0.5
  left=$(find "$spool" -name 'flood-*' | wc -l)
  [ "$left" -ge 24 ] || note "a pass took $((40 - left)) requests"
  until_true 60 sh -c "[ -z \"\$(find $spool -name 'flood-*')\" ]" || note "the flood stayed"
  [ "$(grep -c "refused the stop request flood-[0-9]*.request of bob: not a request" "$scratch/err")" = 3 ] ||
    note "the large requests were not refused in one line each"

  began=$(date +%s)
  status=0
  as alice "$companion" stop exp7 >"$scratch/alice-out" 2>"$scratch/alice-err" || status=$?
  [ "$status" = 0 ] || note "alice's stop exited $status: $(cat "$scratch/alice-err")"
  grep -q -x 'stopped exp7 (playbook pid [0-9]*)' "$scratch/alice-out" ||
    note "alice was told: $(cat "$scratch/alice-out" "$scratch/alice-err")"
  [ $(( $(date +%s) - began )) -le 40 ] || note "alice's stop took $(( $(date +%s) - began )) s"
  state_is exp7 stopped || note "exp7 is not stopped"
  { "$companion" status exp7 || true; } | grep -q '^stopped: by alice at ' || note "not stopped by alice"
  pgrep -f 'ansible-playbook.*exp_7' >/dev/null && note "exp7's playbook still runs"

  # Root's stop needs no daemon.
  describe exp8 8 alice
  touch -h -d '-1 minute' "$drop/exp8"
  until_true 30 state_is exp8 running || note "exp8 did not start"
  kill -KILL "$daemon"
  wait "$daemon" 2>/dev/null || true
  "$companion" stop exp8 >"$scratch/root-out" 2>&1 || note "root's stop: $(cat "$scratch/root-out")"
  state_is exp8 stopped || note "exp8 is not stopped"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
