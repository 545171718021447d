#!/bin/bash
# A description due at the next minute is left alone at the first pass and
# deployed at a later one.
source "$TESTBED_LIB"

start=$(next_minute)
describe soon <<DESC
exp_id: 2
name: soon
date: $start
time: 0:00
dir: d
nodes: [x@node1]
DESC
start_daemon
check "no first pass" wait_until 20 passes_at_least 1
check "deployed before its start time" [ -e "$drop/soon" ]
check "announced before its start time" [ "$(count_in "$out" 'Starting deployment')" = 0 ]
check "never deployed" wait_until 90 started soon
check "deployed before $start" [ "$(date +%Y-%m-%dT%H:%M)" \> "$start" -o "$(date +%Y-%m-%dT%H:%M)" = "$start" ]
check "left alone at no pass" [ "$(passes)" -ge 2 ]
check "the node's configuration" [ "$(node_file node1 exp_2/config_experimentation.txt)" = x ]
check "the playbook did not finish" wait_until 60 playbook_ended soon 0
echo ok
