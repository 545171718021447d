#!/bin/bash
# An experimenter is told by mail: alice submits exp81, whose playbook fails
# on node2, and its end lands as one mail in /var/mail/alice through
# Debian's default mail server (exim4, local delivery only) behind the real
# /usr/sbin/sendmail, with the outcome, the node that failed and the end of
# the real playbook's output. The daemon started again sends nothing twice.
# node1 is out of service: the submit is refused unless forced, and the
# daemon deploys all the same, saying so.
source "$TESTBED_LIB"

check "no exim4 (scripts/install-deps installs it)" test -x /usr/sbin/exim4
mailbox=/var/mail/alice
useradd --create-home --shell /bin/bash alice
# Experimenters may drop files in, and remove only their own.
groupadd experimenters
usermod -a -G experimenters alice
chgrp experimenters "$drop"
chmod 1775 "$drop"
runuser -u alice -- sh -c 'cat >/home/alice/exp81' <<DESC
exp_id: 81
date: $(date +%Y-%m-%dT%H:%M)
time: 0:00
dir: d
nodes: [a@node1, b@node2]
DESC
touch "$TESTBED_SCRATCH/nodes/node2/nodefarm-fail-exp_81"
# node1 out of service: alice's submit is refused unless forced, and the
# daemon deploys it all the same, saying so.
"$NODEFARM" drain node1 --reason "fan broken" || fail "the drain"
start_daemon
if runuser -u alice -- "$NODEFARM" submit /home/alice/exp81 2>"$TESTBED_SCRATCH/submit"; then
  fail "a submit to a node out of service went ahead"
fi
check "the refusal" grep -q -F 'conflict: node node1 is out of service from ' "$TESTBED_SCRATCH/submit"
runuser -u alice -- "$NODEFARM" submit --force /home/alice/exp81 || fail "alice's submit"
status=0
runuser -u alice -- "$NODEFARM" wait --timeout 5m exp81 || status=$?
check "wait gave $status for a failed deployment" [ "$status" = 1 ]
mailed() { grep -q '^Subject: nodefarm: exp81 ' "$mailbox" 2>/dev/null; }
check "no mail in $mailbox within two passes of the end" wait_until 30 mailed
cat "$mailbox"
check "the mail's subject" grep -q -x 'Subject: nodefarm: exp81 failed' "$mailbox"
check "the mail's first line" grep -q -x 'exp81 (exp_id 81) failed.' "$mailbox"
check "the outcome" grep -q '^outcome: failed: playbook (exit [0-9]*)$' "$mailbox"
check "the failed node" grep -q -x '  node2: pushed, playbook failed' "$mailbox"
check "node1 among the failed" [ "$(count_in "$mailbox" '  node1: ')" = 0 ]
check "the playbook's summary" grep -q '^  | node2 *: ok=[0-9]* .*failed=1 ' "$mailbox"
check "where the rest is" grep -q -x -F 'all of it: nodefarm status exp81; nodefarm status --log exp81' "$mailbox"
check "the record's notified line" grep -q -x 'notified: end mail' < <("$NODEFARM" status exp81 || true)
check "the daemon's word on node1" grep -q -x -F 'exp81: node node1 is out of service (fan broken, marked by root); deployed all the same' "$err"
check "the record's word on node1" grep -q -x -F 'warning: node node1 is out of service (fan broken, marked by root); deployed all the same' < <("$NODEFARM" status exp81 || true)

stop_daemon
# Pending, so that each pass writes its time check.
describe later <<'DESC'
exp_id: 82
date: 2099-01-01T00:00
time: 0:10
dir: d
nodes: [a@node1]
DESC
before=$(passes)
start_daemon
check "the daemon's passes after its restart" wait_until 40 passes_at_least $(( before + 2 ))
check "not one mail" [ "$(grep -c '^From ' "$mailbox")" = 1 ]
echo ok
