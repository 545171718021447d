#!/bin/bash
# 64 real nodes, one of them down (its connection refused) and one that
# accepts the connection and never answers: the 62 others get their files,
# the two are reported, the playbook starts, and the pushes run side by side,
# so the whole deployment takes about one hung node's timeout (5 s), not
# the sum of them all. The bound is loose for a noisy 2-core machine; the
# deployment benchmark holds the real figure.
source "$TESTBED_LIB"

stop_node node63
kill -STOP "$(cat /run/sshd-node64.pid)"
items=""
for i in $(seq 64); do items="$items${items:+, }line-$i@node$i"; done
describe_due exp60 60 d "[$items]"
start_daemon
check "no announcement" wait_until 30 grep -q -F 'Starting deployment of "[60] " ...' "$out"
began=$(date +%s%N)
check "not marked started" wait_until 60 started exp60
took=$(( ($(date +%s%N) - began) / 1000000 ))
kill -CONT "$(cat /run/sshd-node64.pid)"
check "the deployment took $took ms" [ "$took" -lt 30000 ]
for i in $(seq 62); do
  check "node$i's configuration" [ "$(node_file "node$i" exp_60/config_experimentation.txt)" = "line-$i" ]
done
check "the refused node was not reported" \
  grep -q -x -F 'exp60: the push to node63 ended with exit status 255' "$err"
check "the silent node was not reported" \
  grep -q -x -F 'exp60: the push to node64 ended with exit status 255' "$err"
echo "ok (deployed in $took ms)"
