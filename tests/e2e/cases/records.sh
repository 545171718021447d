#!/bin/bash
# What happened is kept and can be looked up: with node2's sshd down, a real
# playbook that fails on it, `nodefarm status --json` shows node1's push ok,
# node2's failed (ssh's 255), each node's result from ansible's own summary
# and the playbook's real exit status, and
# `nodefarm status --log` shows what ansible printed.
source "$TESTBED_LIB"

stop_node node2
describe_due exp70 70 d '[up@node1, down@node2]'
start_daemon
check "not marked started" wait_until 60 started exp70
check "the playbook did not end" wait_until 90 grep -q -F 'exp70: the background command ended' "$err"
status_json=$("$NODEFARM" status --json exp70)
echo "$status_json"
check "the pushes" grep -q -F '"nodes":[{"address":"node1","push":"ok","exit":0,"playbook":"ok"},{"address":"node2","push":"failed","exit":255,"playbook":"unreachable"}]' <<<"$status_json"
check "the playbook's exit status" grep -q -F '"exit":4,"signal":null,"node_summary":true}' <<<"$status_json"
check "the outcome" grep -q -F '"state":"ended","owner":"root","outcome":"failed: push to node2 (exit 255), playbook (exit 4)"' <<<"$status_json"
log=$("$NODEFARM" status --log exp70)
check "ansible's output was not kept" grep -q 'PLAY RECAP' <<<"$log"
check "node2 unreachable in the log" grep -q 'node2.*unreachable=1' <<<"$log"
echo ok
