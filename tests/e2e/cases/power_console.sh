#!/bin/bash
# A node's power command and console through the real runuser, ssh and
# Ansible: root's nodefarm power runs the inventory's nodefarm_power_cycle
# as the operator account; a deployment's console runs as that account
# while its playbook runs, its lines kept in the node's results as
# console.txt, and nothing of it runs once the playbook is over.
source "$TESTBED_LIB"

cat >/etc/ansible/hosts <<'HOSTS'
[testbed]
node1 nodefarm_power_cycle="touch /home/benchop/cycled-node1" nodefarm_console="trap '' TERM; while true; do echo tick; sleep 1; done"
node2
node3
HOSTS
check "root's power did not run" grep -q -x 'node1 cycle: exit 0' < <("$NODEFARM" power node1 cycle 2>&1)
check "the power command did not run as the operator account" \
  [ "$(stat -c %U /home/benchop/cycled-node1 2>/dev/null)" = benchop ]

start_daemon
check "the daemon did not keep node1's console" \
  wait_until 60 grep -q '^console: node1' /var/lib/nodefarmd/known-nodes
KEEP_NODE_FILES=no describe_due watched 42 d '[x@node1]'
check "watched was not deployed" wait_until 60 started watched
check "watched's playbook did not end" wait_until 60 playbook_ended watched 0
console=/home/benchop/NODEFARM/results/exp_42/node1/console.txt
check "no console lines" grep -q -x tick "$console"
check "the console was not the operator account's" [ "$(stat -c %U "$console")" = benchop ]
check "the console runs on after the playbook" \
  wait_until 10 eval '! pgrep -f "echo tick" >/dev/null'
check "results does not list console.txt" grep -q 'console.txt' < <("$NODEFARM" results watched 2>&1)
echo ok
