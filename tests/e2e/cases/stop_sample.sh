#!/bin/bash
# nodefarm stop of the sample experiment, with the real runuser and the real
# ansible-playbook: nothing of the playbook is left on the control host, the
# program is ended on every node by the playbook's stop step, and what each
# node had printed until then is fetched.
source "$TESTBED_LIB"
describe_sample 2001-01-01T00:00 0:10
start_daemon
running_everywhere() {
  local node
  for node in node1 node2 node3; do
    [ "$(node_file $node exp_42/output.txt | wc -l)" -ge 3 ] || return 1
  done
}
check "the program did not run on every node" wait_until 150 running_everywhere
status=0
"$NODEFARM" stop probe-experiment >"$TESTBED_SCRATCH/stop.out" 2>&1 || status=$?
check "stop exited $status: $(cat "$TESTBED_SCRATCH/stop.out")" [ "$status" = 0 ]
if ! grep -q -x -F "ran the stop step of probe-experiment's playbook (exit 0)" "$TESTBED_SCRATCH/stop.out"; then
  echo "--- what the stop step printed"
  "$NODEFARM" status --log --raw probe-experiment | sed -n '/^--- nodefarm stop: the stop step/,$p' || true
  fail "no stop step: $(cat "$TESTBED_SCRATCH/stop.out")"
fi
check "the program still runs on a node" [ -z "$(pgrep -f 'out.bin config_experimentation.txt' || true)" ]
check "ansible-playbook still runs" [ -z "$(pgrep -f 'ansible-playbook /home/benchop' || true)" ]
results=/home/benchop/NODEFARM/results/exp_42
for node in node1 node2 node3; do
  check "$node's results were not fetched" [ "$(wc -l <"$results/$node/output.txt")" -ge 3 ]
done
check "the record does not say stopped" sh -c '"$NODEFARM" status probe-experiment | grep -q "^state: stopped"'
echo ok
