#!/bin/bash
# /etc/ansible is missing: the description stays pending with a report at
# every pass, and is deployed once the directory is back.
source "$TESTBED_LIB"

rm -rf /etc/ansible
describe_due exp6 6 d '[x@node1]'
start_daemon
report='exp6: cannot write the inventory /etc/ansible/exp_6.hosts: No such file or directory'
check "no report at two passes" wait_until 30 lines_at_least "$err" "$report" 2
check "deployed without an inventory" [ -e "$drop/exp6" ]
check "a playbook was started" [ "$(count_in "$err" 'Background command')" = 0 ]
mkdir /etc/ansible
check "not deployed once the directory is back" wait_until 30 started exp6
check "the playbook did not finish" wait_until 60 playbook_ended exp6 0
check "the inventory" [ "$(cat /etc/ansible/exp_6.hosts)" = $'[exp_6]\nnode1 ansible_user=pi' ]
echo ok
