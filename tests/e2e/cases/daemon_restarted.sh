#!/bin/bash
# The daemon killed in the middle of a pass (during a push) and started
# again: what was marked started stays started, the interrupted description
# is deployed again from the start, nodes that already had their file keep
# it, every description's playbook runs exactly once in all, and the attempt
# the killed daemon left is no deployment of its own once its description
# was deployed again.
source "$TESTBED_LIB"

kill -STOP "$(cat /run/sshd-node3.pid)"  # so that the push to node3 hangs
describe_due first 50 d '[one@node1]'
start_daemon
check "first was not deployed" wait_until 60 started first
describe_due second 51 d '[a@node1, c@node3]'
check "the push to node1 did not happen" wait_until 30 test -e "$TESTBED_SCRATCH/nodes/node1/exp_51"
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""
check "second was marked started by a killed daemon" [ -e "$drop/second" ]
kill -CONT "$(cat /run/sshd-node3.pid)"

start_daemon
check "second was not deployed after the restart" wait_until 60 started second
check "second's playbook did not run" wait_until 60 playbook_ended second 0
check "first is started still" started first
check "first was deployed again" [ "$(count_in "$out" 'Starting deployment of "[50]')" = 1 ]
check "second's playbook ran more than once" [ "$(count_in "$err" 'second: the background command ')" = 1 ]
check "node1's file for exp_51" [ "$(node_file node1 exp_51/config_experimentation.txt)" = a ]
check "node3's file for exp_51" [ "$(node_file node3 exp_51/config_experimentation.txt)" = c ]
rows=$("$NODEFARM" status --json second | grep -o '"description":"second"' | wc -l)
check "status shows second $rows times, not once" [ "$rows" = 1 ]
echo ok
