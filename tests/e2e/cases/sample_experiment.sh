#!/bin/bash
# The sample experiment of examples/, run with the sample playbook: the
# container builds probe.c for ARM, every node runs it (through qemu-user,
# as the testbed's group vars say) with its own configuration, and what each
# printed comes back to the control host holding that node's own lines,
# which `nodefarm results` lists.
source "$TESTBED_LIB"
describe_sample 2001-01-01T00:00 0:00
start_daemon
check "not marked started" wait_until 90 started probe-experiment
check "the playbook did not end well" wait_until 120 playbook_ended probe-experiment 0
results=/home/benchop/NODEFARM/results/exp_42
for expected in "node1:rate=10 mode=fast 1" "node2:rate=20 1" "node3:mode=slow 1"; do
  node=${expected%%:*}
  check "$node's results: $(cat "$results/$node/output.txt" 2>&1)" \
    grep -q -x -F "${expected#*:}" "$results/$node/output.txt"
done
# nodefarm results lists them, node by node; a node that brought nothing
# back is named.
listed=$("$NODEFARM" results probe-experiment) || fail "nodefarm results: $listed"
echo "$listed"
for node in node1 node2 node3; do
  check "$node in nodefarm results" grep -q -x "$node: $results/$node/" <<<"$listed"
done
check "the files in nodefarm results" [ "$(grep -c -E '^  output.txt  [0-9]+ bytes  [0-9]{4}-' <<<"$listed")" = 3 ]
rm "$results/node2/output.txt"
status=0
listed=$("$NODEFARM" results probe-experiment) || status=$?
check "results exited $status with a node that returned nothing" [ "$status" = 1 ]
check "the node that returned nothing" grep -q -x 'node2: nothing returned' <<<"$listed"
echo ok
