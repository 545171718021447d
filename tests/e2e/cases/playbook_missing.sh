#!/bin/bash
# ansible-playbook is not installed: the nodes still get their files, the
# description is marked started, and the shell's complaint and the exit
# status show in the output.
source "$TESTBED_LIB"

# Hide the program in an overlay on /usr that lives only in this testbed.
mkdir "$TESTBED_SCRATCH/usr-upper" "$TESTBED_SCRATCH/usr-work"
mount -t overlay nodefarm-testbed-usr \
  -o "lowerdir=/usr,upperdir=$TESTBED_SCRATCH/usr-upper,workdir=$TESTBED_SCRATCH/usr-work" /usr
rm /usr/bin/ansible-playbook

describe_due exp5 5 d '[x@node1]'
start_daemon
check "not marked started" wait_until 60 started exp5
check "node1's configuration" [ "$(node_file node1 exp_5/config_experimentation.txt)" = x ]
check "the end of the launch was not reported" wait_until 30 playbook_ended exp5 127
# The playbook writes into its log, which the daemon's output gets a copy of.
check "the shell's complaint" grep -q 'ansible-playbook: command not found' "$out"
echo ok
