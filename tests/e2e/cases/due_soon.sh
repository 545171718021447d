#!/bin/bash
# A description due at the next minute is left alone at the first pass and
# deployed at a later one. Its nodes are checked before the start over real
# ssh, which, with the testbed's ControlMaster settings, leaves a connection
# open per node in the daemon's ssh-connections cgroup; the pushes and the
# playbook go through it rather than opening their own, and neither the
# daemon's stop nor its next start ends it (a running playbook may go
# through it): it ends itself once idle.
source "$TESTBED_LIB"

accepted() { grep -c 'Accepted publickey for pi' "$TESTBED_SCRATCH/sshd-$1.log" || true; }
start=$(next_minute)
describe soon <<DESC
exp_id: 2
name: soon
date: $start
time: 0:00
dir: d
nodes: [x@node1, y@node2]
DESC
start_daemon
check "no first pass" wait_until 20 passes_at_least 1
check "deployed before its start time" [ -e "$drop/soon" ]
check "announced before its start time" [ "$(count_in "$out" 'Starting deployment')" = 0 ]

checks=/var/lib/nodefarmd/node-checks
answered() { [ "$(cut -f1,3 "$checks" 2>/dev/null | tr '\t\n' ': ')" = "node1: node2: " ]; }
check "the nodes were not found reachable before the start: $(cat "$checks" 2>&1)" wait_until 30 answered
for node in node1 node2; do
  check "no connection kept open to $node" runuser -l benchop -c "ssh -O check pi@$node" 2>/dev/null
done
cages=$(sed -n 's/^nodefarmd: each command is kept in a cgroup of its own under //p' "$err")
check "no cgroups: $(head -n 1 "$err")" [ -n "$cages" ]
check "the connections are not in the ssh-connections cgroup" \
  [ -n "$(cat "$cages/ssh-connections/cgroup.procs" 2>/dev/null)" ]
check "a check's cgroup was left behind: $(ls "$cages")" [ -z "$(ls "$cages" | grep '^check-' || true)" ]
before=$(accepted node1)

check "never deployed" wait_until 90 started soon
check "deployed before $start" [ "$(date +%Y-%m-%dT%H:%M)" \> "$start" -o "$(date +%Y-%m-%dT%H:%M)" = "$start" ]
check "left alone at no pass" [ "$(passes)" -ge 2 ]
check "the node's configuration" [ "$(node_file node1 exp_2/config_experimentation.txt)" = x ]
check "the playbook did not finish" wait_until 60 playbook_ended soon 0
# The push and then the playbook reused the check's connection: node1's
# sshd accepted none for either (the operator's ansible.cfg gives Ansible no
# ControlPath of its own).
check "the push or the playbook opened a connection of its own: $before before, $(accepted node1) after" \
  [ "$(accepted node1)" = "$before" ]
check "a push's cgroup was left behind: $(ls "$cages")" [ -z "$(ls "$cages" | grep '^push-' || true)" ]
# The daemon's stop, and the next daemon's start, leave the connections
# where they are.
stop_daemon
open_to() { runuser -l benchop -c "ssh -O check pi@$1" 2>/dev/null; }
check "a connection did not outlive the daemon's stop" \
  [ -n "$(cat "$cages/ssh-connections/cgroup.procs" 2>/dev/null)" ]
check "node1's connection did not outlive the daemon's stop" open_to node1
start_daemon
# It answers once its start has ended what a start ends.
answers() { ! "$NODEFARM" queue 2>&1 | grep -q 'nodefarmd is not running'; }
check "the daemon does not answer after the restart" wait_until 20 answers
check "the next daemon's start ended node1's connection" open_to node1
echo ok
