#!/bin/bash
# Powering nodes with the commands the inventory gives them (a host
# variable, and a group variable flattened into each host as Ansible reads
# it), through the real companion and the real daemon: root runs them
# itself, an experimenter powers a node of their running deployment through
# the daemon and is refused for another's, a request naming another's
# deployment is refused by the daemon, a node with no command says so, and
# nodes shows each node's latest action.
# Usage: power.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

as() { local who=$1; shift; setpriv --reuid "$who" --regid "$(id -g "$who")" --init-groups -- "$@"; }
state_is() { { "$companion" status "$1" 2>/dev/null || true; } | grep -q -E "^state: $2( \(|$)"; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  for who in alice bob benchop; do useradd -M -s /bin/sh "$who"; done
  export PATH="$stand_ins:$PATH"
  powered=/home/powered
  cat >/etc/ansible/hosts <<HOSTS
[rack]
node1 nodefarm_power_cycle="echo cycled node1 >>$powered"
node2 nodefarm_power_cycle="echo cycled node2 >>$powered"
node3
node4 nodefarm_power_cycle="touch /home/revived-node4" nodefarm_revive_wait=30
node5 nodefarm_power_cycle="true" nodefarm_revive_wait=4

[rack:vars]
nodefarm_power_off="echo off >>$powered"
HOSTS
  printf 'exp_id: 7\ndate: 2001-01-01T00:00\ntime: 0:10\ndir: d\nnodes: [a@node2]\n' >"$drop/exp7"
  chown alice "$drop/exp7"
  age_descriptions
  NODEFARM_TEST_PLAYBOOK_SECONDS=120 "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 60 state_is exp7 running || note "exp7 never ran"

  said() {  # said EXPECTED-STATUS EXPECTED-LINE WHO ARG...
    local expected=$1 line=$2 who=$3 status=0
    shift 3
    if [ "$who" = root ]; then
      "$companion" power "$@" >"$scratch/said" 2>&1 || status=$?
    else
      as "$who" "$companion" power "$@" >"$scratch/said" 2>&1 || status=$?
    fi
    [ "$status" = "$expected" ] || note "$who power $*: exit $status, not $expected: $(cat "$scratch/said")"
    grep -q -x -F -- "$line" "$scratch/said" || note "$who power $*: not \"$line\" but $(cat "$scratch/said")"
  }
  said 0 'node1 cycle: exit 0' root node1 cycle
  said 0 'node1 off: exit 0' root node1 off
  said 1 'nodefarm: node3 cycle: no nodefarm_power_cycle for it in the inventory' root node3 cycle
  said 0 'node2 cycle: exit 0' alice node2 cycle
  said 1 "nodefarm: node1 is no node of a running deployment of alice's: only root and the operator account benchop power any node" \
    alice node1 cycle
  said 2 'nodefarm: power needs NODE... and on, off or cycle' root node1 reboot
  [ "$(cat "$powered" 2>/dev/null)" = "$(printf 'cycled node1\noff\ncycled node2')" ] ||
    note "what was run: $(cat "$powered" 2>/dev/null)"

  # bob names alice's deployment: the daemon refuses, and runs nothing.
  record=$(ls /var/lib/nodefarmd/records/ | grep 'exp_7\.record$')
  as bob /usr/bin/python3 - "$record" >"$scratch/bob" 2>&1 <<'EOF' || note "bob's request: $(cat "$scratch/bob")"
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect("/run/nodefarmd/control")
s.send(("power cycle node2 %s\n" % sys.argv[1]).encode())
s.settimeout(30)
print(s.recv(4096).decode().strip())
EOF
  grep -q '^refused: bob may not power it: only its owner (alice)' "$scratch/bob" ||
    note "bob was not refused: $(cat "$scratch/bob")"
  [ "$(wc -l <"$powered")" = 3 ] || note "bob's request ran something: $(cat "$powered")"

  "$companion" nodes node1 node2 node3 >"$scratch/nodes" 2>&1 || note "nodes failed"
  grep -q -E '^power: node2 cycle by alice at [0-9-]+ [0-9:]+: exit 0$' "$scratch/nodes" ||
    note "nodes does not show node2's power: $(grep '^power' "$scratch/nodes")"
  grep -q -E '^power: node1 off by root at ' "$scratch/nodes" || note "nodes does not show node1's latest"
  grep -q -F 'node2: power cycle, as alice asked: exit 0' "$scratch/err" || note "the daemon did not say alice's power"
  # The web view's testbed page shows the same.
  ip link set lo up
  as alice "$companion" web --listen 127.0.0.1:8471 >"$scratch/web-out" 2>"$scratch/web-err" &
  web=$!
  until_true 20 grep -q 'serving http://127.0.0.1:8471/' "$scratch/web-out" || note "no web view"
  /usr/bin/python3 "$(dirname "$0")/../web/fetch.py" "http://127.0.0.1:8471/?nodes=node1+node2" >"$scratch/page" 2>&1 || true
  grep -q -F '<tr><td>node2</td><td>cycle</td><td>alice</td>' "$scratch/page" ||
    note "the testbed page does not show node2's power: $(grep -o '<table class="power">.*' "$scratch/page" | head -c 300)"
  kill "$web"; wait "$web" 2>/dev/null || true
  kill "$daemon"; wait "$daemon" 2>/dev/null || true

  # node4 and node5 do not answer; a cycle brings node4 back. Due 30 to 60
  # s from now: within the checks' lead, with time for the revive.
  export NODEFARM_TEST_SSH_HOOK='case $1 in pi@node4) [ -e /home/revived-node4 ] || exit 255 ;; pi@node5) exit 255 ;; esac'
  until [ "$(date +%S)" -le 30 ]; do sleep 1; done
  start=$(date -d '+1 minute' +%Y-%m-%dT%H:%M)
  printf 'exp_id: 9\ndate: %s\ntime: 0:01\ndir: d\nnodes: [a@node4, b@node5]\n' "$start" >"$drop/exp9"
  age_descriptions
  NODEFARM_TEST_PLAYBOOK_SECONDS=1 "$bin" >"$scratch/out-revive" 2>"$scratch/err-revive" &
  daemon=$!
  until_true 100 test -e "$drop/exp9.started" || note "exp9 was not deployed"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  record=$(ls /var/lib/nodefarmd/records/ | grep 'exp_9\.record$')
  grep -q -E '^warning: node4 did not answer its check; power-cycled, answered after [0-9]+ s$' \
    "/var/lib/nodefarmd/records/$record" || note "the record does not say node4 was revived: $(grep '^warning' "/var/lib/nodefarmd/records/$record")"
  grep -q -E '^warning: node5 unreachable: .*; power-cycled, no answer within 4 s$' \
    "/var/lib/nodefarmd/records/$record" || note "the record does not say node5 stayed down"
  grep -q -x 'node: node4 exit 0' "/var/lib/nodefarmd/records/$record" || note "node4 was not pushed after its revive"
  "$companion" nodes node4 >"$scratch/nodes-revive" 2>&1 || true
  grep -q -E '^power: node4 cycle by nodefarmd \(revive before a start\) at .*: exit 0$' \
    "$scratch/nodes-revive" || note "nodes does not show node4's revive: $(grep '^power' "$scratch/nodes-revive")"
  exit 0
fi

run_and_report "$0" "$@"
