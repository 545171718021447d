#!/bin/bash
# nodefarm doctor on the testbed, set up as the README tells, with the
# daemon running: every check passes, the ssh one through real runuser and
# sshd to every node the pending description names, the image one through
# the real engine, and the daemon's through its control socket.
source "$TESTBED_LIB"
describe_sample "$(next_minute)"
start_daemon
wait_until 30 test -S /run/nodefarmd/control || fail "the daemon made no control socket"
"$NODEFARM" doctor >"$TESTBED_SCRATCH/doctor" 2>&1 || {
  cat "$TESTBED_SCRATCH/doctor"; fail "nodefarm doctor found a problem"; }
grep -q -x "ok      ssh to the nodes: $(echo "$TESTBED_NODES" | wc -w) node(s) answer benchop without a prompt" \
  "$TESTBED_SCRATCH/doctor" || { cat "$TESTBED_SCRATCH/doctor"; fail "the ssh check did not reach every node"; }
grep -q -x "ok      playbook summary: ansible's default output ends in a PLAY RECAP" \
  "$TESTBED_SCRATCH/doctor" || { cat "$TESTBED_SCRATCH/doctor"; fail "the summary check"; }
grep -q -x 'ok      compiler image: arm_compiler' "$TESTBED_SCRATCH/doctor" ||
  { cat "$TESTBED_SCRATCH/doctor"; fail "the image check"; }
grep -q "^ok      daemon: nodefarmd pid $daemon_pid answers, last pass " "$TESTBED_SCRATCH/doctor" ||
  { cat "$TESTBED_SCRATCH/doctor"; fail "the daemon check"; }
echo ok
