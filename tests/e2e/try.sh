#!/bin/bash
# The sample run of scripts/try-testbed, inside a testbed: the sample
# experiment of examples/ with the sample playbook, due at the next minute.
source "$TESTBED_LIB"
phase_began=$(date +%s)
first_phase=yes
say() {
  local now
  now=$(date +%s)
  # The first phase follows try-testbed's own, which said its time.
  [ "$first_phase" = yes ] || printf '   (%d s)\n' "$((now - phase_began))"
  printf '\n== %s\n' "$*"
  phase_began=$now first_phase=no
}

start=$(next_minute)
describe_sample "$start"
# Dropped in as benchop's, so that benchop is the experimenter told of its end.
chown benchop "$drop/probe-experiment"
say "the description $drop/probe-experiment (examples/probe-experiment), due at $start:"
cat "$drop/probe-experiment"
say "running nodefarmd until $start; its output follows (a time check every 10 seconds)"
"$NODEFARMD" > >(tee -a "$out") 2> >(tee -a "$err" >&2) &
daemon_pid=$!
# Checked once the daemon runs, as an operator checks a service: doctor's
# daemon line then says what it answers.
wait_until 30 test -S /run/nodefarmd/control || fail "the daemon made no control socket"
say "the operator's setup, as nodefarm doctor checks it (the daemon's lines go on beside it)"
"$NODEFARM" doctor || fail "nodefarm doctor found the testbed's setup wanting"
say "the daemon's output goes on until the start at $start"
wait_until 90 grep -q -F 'Starting deployment' "$out" || fail "the experiment was not deployed"
say "deploying: compiling probe.c for ARM in the arm_compiler container, pushing each node's lines"
wait_until 120 started probe-experiment || fail "the deployment did not end"
say "the experiment runs for its duration (time: 0:01, a minute) on every node, through qemu-user"
wait_until 150 grep -q -F 'probe-experiment: the background command ended' "$err" ||
  fail "the experiment did not finish"
mailbox=/var/mail/benchop
mailed() { grep -q '^Subject: nodefarm: probe-experiment ' "$mailbox" 2>/dev/null; }
wait_until 30 mailed || fail "no mail came to $mailbox"
stop_daemon
say "what happened, as nodefarm status tells it:"
"$NODEFARM" status probe-experiment || true
say "the mail its owner benchop got at its end, in $mailbox (delivered by exim4 through /usr/sbin/sendmail):"
sed -n '/^Subject: /p; /^$/,$p' "$mailbox"
for node in $TESTBED_NODES; do
  say "$node: what the program printed there, fetched back by the playbook into"
  echo "   /home/benchop/NODEFARM/results/exp_42/$node/output.txt (first and last lines):"
  output=/home/benchop/NODEFARM/results/exp_42/$node/output.txt
  if [ -s "$output" ]; then
    head -n 2 "$output"; echo "   ..."; tail -n 1 "$output"
  else
    echo "   (nothing: not part of this experiment)"
    # The sample gives every node of the testbed a part.
    missing="${missing:-} $node"
  fi
done
[ -z "${missing:-}" ] || fail "nothing came back from$missing"
say "tearing the testbed down"
