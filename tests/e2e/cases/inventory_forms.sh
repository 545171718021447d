#!/bin/bash
# The testbed's nodes as the real ansible-inventory lists the operator's
# inventory, in the forms Ansible reads (IPv6 hosts in brackets with ports,
# a port range, YAML with its --- line) and one it cannot read: check,
# nodes and doctor say what Ansible says, and the daemon keeps its answer.
source "$TESTBED_LIB"
hosts=/etc/ansible/hosts
exp5="$TESTBED_SCRATCH/exp5"
printf 'exp_id: 5\ndate: 2099-01-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@n5, b@node2]\n' >"$exp5"

printf '[lab]\n[2001:db8::3]:22\nn5\nn6\nnode[1:3]:2222\n' >"$hosts"
"$NODEFARM" check "$exp5" >"$TESTBED_SCRATCH/check" 2>&1 ||
  { cat "$TESTBED_SCRATCH/check"; fail "a description of the IPv6 group's n5 and node2 was refused"; }
start_daemon
wait_until 30 grep -s -q -x "host: 2001:db8::3" /var/lib/nodefarmd/known-nodes ||
  fail "the daemon kept no answer of ansible-inventory: $(cat /var/lib/nodefarmd/known-nodes 2>&1)"
"$NODEFARM" nodes >"$TESTBED_SCRATCH/chart"
for node in 2001:db8::3 n5 n6 node1 node2 node3; do
  grep -q "^$node " "$TESTBED_SCRATCH/chart" || { cat "$TESTBED_SCRATCH/chart"; fail "no row for $node"; }
done
"$NODEFARM" doctor >"$TESTBED_SCRATCH/doctor" 2>&1 || true
grep -q -x "ok      testbed nodes: 6 node(s), as ansible-inventory lists $hosts" "$TESTBED_SCRATCH/doctor" ||
  { cat "$TESTBED_SCRATCH/doctor"; fail "doctor's testbed nodes"; }

printf -- '---\nall:\n  hosts:\n    y1:\n  children:\n    g:\n      hosts:\n        n5:\n' >"$hosts"
status=0
"$NODEFARM" check "$exp5" >"$TESTBED_SCRATCH/check-yaml" 2>&1 || status=$?
[ "$status" = 1 ] &&
  grep -q -F "mistake: node \"node2\" is not one of the testbed's nodes ($hosts lists y1, n5)" "$TESTBED_SCRATCH/check-yaml" &&
  ! grep -q -F 'node "n5"' "$TESTBED_SCRATCH/check-yaml" ||
  { cat "$TESTBED_SCRATCH/check-yaml"; fail "check against the YAML inventory"; }

printf 'box[01:100]\n' >"$hosts"
"$NODEFARM" check "$exp5" >"$TESTBED_SCRATCH/check-broken" 2>&1 ||
  { cat "$TESTBED_SCRATCH/check-broken"; fail "an inventory Ansible cannot read made a node unknown"; }
reason="cannot be read by Ansible: host range must specify equal-length begin and end formats"
grep -q -F "the testbed's node list $hosts $reason: no node name is checked" "$TESTBED_SCRATCH/check-broken" ||
  { cat "$TESTBED_SCRATCH/check-broken"; fail "check does not give Ansible's reason"; }
"$NODEFARM" doctor >"$TESTBED_SCRATCH/doctor-broken" 2>&1 || true
grep -q -F "problem testbed nodes: $hosts $reason (fix: " "$TESTBED_SCRATCH/doctor-broken" ||
  { cat "$TESTBED_SCRATCH/doctor-broken"; fail "doctor does not give Ansible's reason"; }
stop_daemon
echo ok
