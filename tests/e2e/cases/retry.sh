#!/bin/bash
# Each node's result from a real playbook's summary, and a retry of the
# failed nodes only: node2's sshd is down and the playbook fails on node3;
# `status --json` says ok, unreachable and failed. With node2 up again and
# node3 mended, `nodefarm retry` deploys to node2 and node3 alone (node1's
# files untouched; node3's directory of the first deployment removed and
# its file pushed again), and `nodefarm wait` gives each deployment's end by
# its exit status.
source "$TESTBED_LIB"

nodes="$TESTBED_SCRATCH/nodes"
stop_node node2
touch "$nodes/node3/nodefarm-fail-exp_71"
describe_due exp71 71 d '[a@node1, b@node2, c@node3]'
start_daemon
check "not marked started" wait_until 60 started exp71
status=0
"$NODEFARM" wait --timeout 5m exp71 >"$TESTBED_SCRATCH/wait" || status=$?
check "wait gave $status for a failed deployment" [ "$status" = 1 ]
status_json=$("$NODEFARM" status --json exp71)
echo "$status_json"
check "each node's result" grep -q -F '"nodes":[{"address":"node1","push":"ok","exit":0,"playbook":"ok"},{"address":"node2","push":"failed","exit":255,"playbook":"unreachable"},{"address":"node3","push":"ok","exit":0,"playbook":"failed"}]' <<<"$status_json"
check "the outcome" grep -q -F '"outcome":"failed: push to node2 (exit 255), playbook (exit 4)"' <<<"$status_json"
check "NODES OK" grep -q -P '^exp71\t71\tended\t.*\t1/3\t' < <("$NODEFARM" status exp71.nothing exp71 2>/dev/null || true)

node1_files() { stat -c '%n %y' "$nodes"/node1/exp_71/*; }
before=$(node1_files)
start_node node2 || fail "node2's sshd did not start again"
rm -f "$nodes/node3/nodefarm-fail-exp_71"
"$NODEFARM" retry exp71 >"$TESTBED_SCRATCH/retry" 2>&1 || { cat "$TESTBED_SCRATCH/retry"; fail "retry"; }
cat "$TESTBED_SCRATCH/retry"
check "what retry said" grep -q -x -F 'retrying exp71 on node2, node3' "$TESTBED_SCRATCH/retry"
check "the retry's name" grep -q '^submitted exp71.retry1: starts ' "$TESTBED_SCRATCH/retry"
check "wait gave no 0 for the retry" "$NODEFARM" wait --timeout 5m exp71.retry1
retry_json=$("$NODEFARM" status --json exp71.retry1)
echo "$retry_json"
check "the retry's nodes" grep -q -F '"nodes":[{"address":"node2","push":"ok","exit":0,"playbook":"ok"},{"address":"node3","push":"ok","exit":0,"playbook":"ok"}]' <<<"$retry_json"
check "node3's earlier directory" grep -q -F 'warning: node3 held the directory of an earlier deployment of this exp_id: removed before the push' < <("$NODEFARM" status exp71.retry1 || true)
check "node3 got its file" [ "$(node_file node3 exp_71/config_experimentation.txt)" = c ]
check "the retry's outcome" grep -q -F '"outcome":"ok"' <<<"$retry_json"
check "the retry's inventory" [ "$(cat /etc/ansible/exp_71.hosts)" = "$(printf '[exp_71]\nnode2 ansible_user=pi\nnode3 ansible_user=pi')" ]
check "node2 got its file" [ "$(node_file node2 exp_71/config_experimentation.txt)" = b ]
check "node1's files were touched" [ "$(node1_files)" = "$before" ]
check "the retry under what it retries" grep -q -x 'retried by: exp71.retry1 (ended, ok)' < <("$NODEFARM" status exp71 || true)
echo ok
