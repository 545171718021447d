#!/bin/bash
# Two deployments of one exp_id on the same node, one after the other: each
# pushes and runs, the node's results are brought home by the playbook, and
# once each playbook is over the node's ~/exp_N is gone, so that the second
# push finds nothing of the first. One that keeps its files leaves them.
source "$TESTBED_LIB"

# A playbook that leaves a result on the node and fetches it, as the
# sample's does.
cat >/home/benchop/NODEFARM/ansible.yml <<'PLAYBOOK'
- name: Run an experiment and bring its result home
  hosts: "{{ servernames }}"
  gather_facts: false
  vars:
    node_dir: "/home/{{ ansible_user }}/{{ servernames }}"
    results: "/home/benchop/NODEFARM/results/{{ servernames }}/{{ exp_name }}/{{ inventory_hostname }}/"
  tasks:
    - name: Print a result
      ansible.builtin.shell: "cat config_experimentation.txt > output.txt"
      args:
        chdir: "{{ node_dir }}"
      changed_when: true
    - name: Bring it home
      ansible.builtin.fetch:
        src: "{{ node_dir }}/output.txt"
        dest: "{{ results }}"
        flat: true
PLAYBOOK
chown benchop:benchop /home/benchop/NODEFARM/ansible.yml
results=/home/benchop/NODEFARM/results/exp_40
mkdir -p /home/benchop/NODEFARM/results
chown benchop:benchop /home/benchop/NODEFARM/results
node_dir="$TESTBED_SCRATCH/nodes/node1/exp_40"

KEEP_NODE_FILES=no describe_due first 40 d '[one@node1]'
start_daemon
check "the first was not deployed" wait_until 60 started first
check "the first playbook did not end" wait_until 60 playbook_ended first 0
check "the first's result was not brought home" [ "$(cat "$results/first/node1/output.txt" 2>/dev/null)" = one ]
check "the first left its directory on node1" wait_until 30 eval '[ ! -e "$node_dir" ]'
check "the first's record does not say node1 was cleaned" \
  grep -q -x 'node node1: pushed ok (exit 0), playbook ok, ~/exp_40 removed' < <("$NODEFARM" status first || true)

KEEP_NODE_FILES=no describe_due second 40 d '[two@node1]'
check "the second was not deployed" wait_until 60 started second
check "the second playbook did not end" wait_until 60 playbook_ended second 0
second_json=$("$NODEFARM" status --json second)
check "the second's push" grep -q -F '"nodes":[{"address":"node1","push":"ok","exit":0,"playbook":"ok"}],"cleaned":{"node1":"exit 0"}' <<<"$second_json"
check "the second's result" [ "$(cat "$results/second/node1/output.txt" 2>/dev/null)" = two ]
check "the second left its directory on node1" wait_until 30 eval '[ ! -e "$node_dir" ]'

# Kept when the description asks.
describe_due third 40 d '[three@node1]'
check "the third playbook did not end" wait_until 60 playbook_ended third 0
check "the third did not keep its files" [ "$(node_file node1 exp_40/output.txt)" = three ]
echo ok
