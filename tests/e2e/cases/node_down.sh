#!/bin/bash
# One node's sshd is stopped: the other node still gets its file, the
# description is still marked started, and the failure shows in the output.
source "$TESTBED_LIB"

stop_node node2
describe_due exp4 4 d '[down@node2, up@node1]'
start_daemon
check "not marked started" wait_until 60 started exp4
check "node1's configuration" [ "$(node_file node1 exp_4/config_experimentation.txt)" = up ]
check "the failed push is not visible" grep -q -F 'ssh: connect to host node2 port 22: Connection refused' "$err"
# Ansible reports the unreachable host with its own exit status.
check "the playbook did not end" wait_until 60 grep -q -F 'exp4: the background command ended with exit status 4' "$err"
check "the playbook did not run on node1" playbook_finished node1 exp_4
echo ok
