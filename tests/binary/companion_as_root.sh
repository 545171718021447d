#!/bin/bash
# The real nodefarm, as root, inside private namespaces: a playbook's output
# with a window title, a screen clear and a line written over reaches a
# terminal escaped (through a pseudo-terminal) and a pipe as it is; the
# chart of nodes is coloured on a terminal, not in a pipe nor with NO_COLOR;
# and
# with the drop directory swapped for a link to a directory standing for
# /etc, cancel, submit, queue, status and stop refuse and leave it as it was.
# Usage: companion_as_root.sh NODEFARM
set -euo pipefail
source "$(dirname "$0")/namespace.sh"
note() { echo "$*" >>"$scratch/notes"; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 companion=$3
  prepare_tree
  records=/var/lib/nodefarmd/records
  mkdir -p "$records"
  printf 'description: exp7\nexp_id: 7\ntitle: \ndue: 1\nbegan: 1\nsequence: 1\ninventory: x written\nplaybook: exit 0\nended: 2\n' \
    >"$records/20261223T100000Z-exp_7.record"
  printf 'PLAY \033]0;owned\007\033[2J\rforged line\n\tend\n' >"$records/20261223T100000Z-exp_7.log"
  esc=$(printf '\033')
  "$companion" status --log exp7 >"$scratch/piped"
  cmp -s "$scratch/piped" "$records/20261223T100000Z-exp_7.log" || note "into a pipe, the log was not given as it is"
  script -qec "$companion status --log exp7" /dev/null >"$scratch/tty"
  grep -q "$esc" "$scratch/tty" && note "a control character reached the terminal: $(od -c "$scratch/tty" | head -n 3)"
  grep -q -F 'PLAY \x1b]0;owned\x07\x1b[2J\rforged line' "$scratch/tty" ||
    note "the terminal did not get the log escaped: $(cat -v "$scratch/tty")"
  script -qec "$companion status --log --raw exp7" /dev/null >"$scratch/tty-raw"
  grep -q "$esc" "$scratch/tty-raw" || note "--raw did not give the bytes as they are"

  # The chart of who holds which node: coloured on a terminal only, and
  # not with NO_COLOR; the nodes the operator's inventory lists first, as
  # root asks Ansible for them: as the operator account, never as itself.
  useradd -M -d /home/benchop -s /bin/sh benchop
  chown benchop /home/benchop
  printf '[lab]\nn[1:3]\n' >/etc/ansible/hosts
  printf 'exp_id: 9\ndate: %s\ntime: 2:00\ndir: d\nnodes: [a@n2, b@n7]\n' \
    "$(date -d '+1 hour' +%Y-%m-%dT%H:%M)" >"$drop/exp9"
  "$companion" nodes >"$scratch/chart"
  grep -q "$esc" "$scratch/chart" && note "colours went into a pipe"
  [ "$(grep -c -E '^n[1-3] ' "$scratch/chart")" = 3 ] && grep -q -E '^n7 .*exp9' "$scratch/chart" ||
    note "the chart's rows: $(cat "$scratch/chart")"
  script -qec "$companion nodes" /dev/null >"$scratch/chart-tty"
  grep -q "$esc\[97;44mexp9" "$scratch/chart-tty" || note "no colour on a terminal: $(cat -v "$scratch/chart-tty")"
  NO_COLOR=1 script -qec "$companion nodes" /dev/null >"$scratch/chart-plain"
  grep -q "$esc" "$scratch/chart-plain" && note "colours despite NO_COLOR"
  rm "$drop/exp9"

  # The drop directory a link to "/etc".
  mkdir "$scratch/etc"
  echo nodefarm-host >"$scratch/etc/hostname"
  listing() { find "$scratch/etc" -printf '%P %s %T@\n'; cat "$scratch/etc/hostname"; }
  before=$(listing)
  printf 'exp_id: 9\ndate: 2999-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@n1]\n' >"$scratch/entry"
  rm -rf "$drop"
  ln -s "$scratch/etc" "$drop"
  for command in "cancel hostname" "submit $scratch/entry cron-entry" "queue" "status" "stop hostname"; do
    status=0
    # shellcheck disable=SC2086
    "$companion" $command >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" != 0 ] || note "nodefarm $command went ahead through the link: $(cat "$scratch/out")"
  done
  [ "$(listing)" = "$before" ] || note "the directory behind the link changed: $(listing)"
  exit 0
fi

companion=$1
run_inside "$0" "$companion"
if [ -s "$scratch/notes" ]; then sed 's/^/FAIL: /' "$scratch/notes"; exit 1; fi
echo ok
