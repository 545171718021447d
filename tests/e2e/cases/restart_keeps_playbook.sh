#!/bin/bash
# An operator's restart in the middle of an experiment (SIGTERM, then the
# daemon started again), with the README's ssh settings: the push leaves a
# warm connection to the node and the playbook's sessions go through it. The
# experiment runs on to its end as if nothing had happened: its record says
# it ended ok, the node finished its run, nothing of it is left, and the
# daemon that took it over says its end.
source "$TESTBED_LIB"

describe longrun <<DESC
exp_id: 60
date: 2001-01-01T00:00
time: 0:01
dir: d
nodes: [a@node1]
DESC
start_daemon
check "longrun was not deployed" wait_until 60 started longrun
# The playbook's minute on the node, through the push's connection.
on_node() { pgrep -f -x 'sleep 60' >/dev/null; }
check "the playbook did not reach its run on node1" wait_until 60 on_node
check "no warm connection to node1" runuser -l benchop -c "ssh -O check pi@node1" 2>/dev/null
sleep 10
stop_daemon
check "the daemon's stop ended the run on node1" on_node
start_daemon
state_of() { "$NODEFARM" status longrun 2>/dev/null | sed -n 's/^state: //p'; }
check "after the restart longrun is $(state_of), not running" [ "$(state_of)" = running ]
ended() { [ "$(state_of)" = "ended (ok)" ]; }
check "longrun did not end ok: $(state_of)" wait_until 90 ended
check "node1 did not finish its run" playbook_finished node1 exp_60
off_node() { ! on_node; }
check "the run is left on node1" off_node
check "longrun's playbook is left" [ -z "$(pgrep -f 'ansible-playbook.*exp_60' || true)" ]
# The daemon that took it over says its end, once, as it says its own.
said_end() { [ "$(lines_in "$err" 'longrun: the background command ended with exit status 0')" = 1 ]; }
check "longrun's end was said $(lines_in "$err" 'longrun: the background command ended with exit status 0') times" \
  wait_until 15 said_end
echo ok
