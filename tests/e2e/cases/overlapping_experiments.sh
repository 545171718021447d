#!/bin/bash
# Two experiments on overlapping nodes, one without nodes, and a
# redeployment of the first: every node keeps each experiment's lines apart,
# and a redeployed experiment (whose first deployment kept its files) finds
# the directory it left, removes it and pushes its new lines.
source "$TESTBED_LIB"

describe_due expA 10 a '[a1@node1, a2@node2]'
describe_due expB 11 b '[b2@node2, b3@node3]'
describe_due expC 12 c
start_daemon
for name in expA expB expC; do
  check "$name was not deployed" wait_until 60 started $name
  check "the playbook of $name did not finish" wait_until 60 playbook_ended $name 0
done
check "node1, exp_10" [ "$(node_file node1 exp_10/config_experimentation.txt)" = a1 ]
check "node2, exp_10" [ "$(node_file node2 exp_10/config_experimentation.txt)" = a2 ]
check "node2, exp_11" [ "$(node_file node2 exp_11/config_experimentation.txt)" = b2 ]
check "node3, exp_11" [ "$(node_file node3 exp_11/config_experimentation.txt)" = b3 ]
check "node3 was given exp_10" [ ! -e "$TESTBED_SCRATCH/nodes/node3/exp_10" ]
check "node1 was given exp_11" [ ! -e "$TESTBED_SCRATCH/nodes/node1/exp_11" ]
check "the inventory of exp_10" [ "$(cat /etc/ansible/exp_10.hosts)" = $'[exp_10]\nnode1 ansible_user=pi\nnode2 ansible_user=pi' ]
check "the inventory of exp_12" [ "$(cat /etc/ansible/exp_12.hosts)" = "[exp_12]" ]
for node in node1 node2 node3; do
  check "$node was given exp_12" [ ! -e "$TESTBED_SCRATCH/nodes/$node/exp_12" ]
done

# Put back under its old name, with other lines: deployed again, and the
# nodes get the new lines in place of the directory they had.
mv "$drop/expA.started" "$drop/expA"
sed -i 's/a1@node1, a2@node2/new1@node1, new2@node2/' "$drop/expA"
rm "$TESTBED_SCRATCH/nodes/node1/exp_10/playbook-finished.txt"
check "the redeployment did not happen" wait_until 60 started expA
check "the second playbook did not end" \
  wait_until 60 lines_at_least "$err" 'expA: the background command ended with exit status 0' 2
check "the second playbook did not run" playbook_finished node1 exp_10
check "node1 got its new file" [ "$(node_file node1 exp_10/config_experimentation.txt)" = new1 ]
check "node2 got its new file" [ "$(node_file node2 exp_10/config_experimentation.txt)" = new2 ]
echo ok
