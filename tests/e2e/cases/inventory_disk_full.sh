#!/bin/bash
# /etc/ansible on a full file system: the failed write is reported, no
# playbook starts after a truncated inventory, and the description stays
# pending until there is room again.
source "$TESTBED_LIB"

mount -t tmpfs -o size=16k nodefarm-testbed-full /etc/ansible
dd if=/dev/zero of=/etc/ansible/filler bs=4k 2>/dev/null || true
describe_due exp40 40 d '[x@node1, y@node2]'
start_daemon
report='exp40: cannot write the inventory /etc/ansible/exp_40.hosts: No space left on device'
check "the full disk was not reported twice" wait_until 30 lines_at_least "$err" "$report" 2
check "deployed onto a full disk" [ -e "$drop/exp40" ]
check "a playbook was started" [ "$(count_in "$err" 'Background command')" = 0 ]
rm /etc/ansible/filler
check "not deployed once there is room" wait_until 30 started exp40
check "the playbook did not finish" wait_until 60 playbook_ended exp40 0
check "the inventory" [ "$(cat /etc/ansible/exp_40.hosts)" = $'[exp_40]\nnode1 ansible_user=pi\nnode2 ansible_user=pi' ]
echo ok
