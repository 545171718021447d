#!/bin/bash
# A node that accepts the connection and then never answers (its sshd is
# stopped with SIGSTOP: the kernel still completes the TCP handshake). The
# operator's ConnectTimeout also bounds the SSH banner exchange, so the push
# gives up after about 5 seconds instead of holding every pass for ever.
source "$TESTBED_LIB"

kill -STOP "$(cat /run/sshd-node2.pid)"
describe_due exp20 20 d '[silent@node2, fine@node1]'
start_daemon
started_at=$(date +%s)
check "the hanging node held the pass up" wait_until 60 started exp20
held=$(( $(date +%s) - started_at ))
echo "the pass was held up for about $held s"
check "node1 did not get its file" [ "$(node_file node1 exp_20/config_experimentation.txt)" = fine ]
check "the timeout was not reported" \
  grep -q -F 'Connection timed out during banner exchange' "$err"
kill -CONT "$(cat /run/sshd-node2.pid)"
echo ok
