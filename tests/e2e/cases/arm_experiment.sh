#!/bin/bash
# An arm experiment on two of three nodes, due at once: the container builds
# a 32-bit ARM program, each node gets its own lines, the playbook runs on
# exactly those nodes with the experiment's values, and the description ends
# as started. A source the compiler refuses has its error in its log.
source "$TESTBED_LIB"

mkdir -p "$sources/probe"
cat >"$sources/probe/probe.c" <<'C'
#include <stdio.h>
int main(void) { puts("probe"); return 0; }
C
describe exp1 <<'DESC'
exp_id: 1
name: arm probe
date: 2001-01-01T00:00
time: 0:00
arch: arm
dir: probe
file: probe.c
nodes: [rate=10@node1, mode=fast@node1, rate=20@node3]
DESC
start_daemon
check "the description was not marked started" wait_until 60 started exp1
check "the playbook did not finish" wait_until 90 playbook_ended exp1 0

check "out.bin was not built" test -s "$sources/probe/out.bin"
kind=$(file -b "$sources/probe/out.bin")
[[ $kind == *"ELF 32-bit"*ARM* ]] || fail "out.bin is not a 32-bit ARM executable: $kind"
check "node1's configuration" [ "$(node_file node1 exp_1/config_experimentation.txt)" = $'rate=10\nmode=fast' ]
check "node3's configuration" [ "$(node_file node3 exp_1/config_experimentation.txt)" = "rate=20" ]
check "node2 was given something" [ ! -e "$TESTBED_SCRATCH/nodes/node2/exp_1" ]
for node in node1 node3; do
  expected="host=$node
servernames=exp_1
exp_duration=0
binary_dir=probe
exp_name=exp1"
  check "the playbook's record on $node" [ "$(node_file $node exp_1/playbook-record.txt)" = "$expected" ]
  check "the program on $node" cmp -s "$sources/probe/out.bin" "$TESTBED_SCRATCH/nodes/$node/exp_1/out.bin"
done
check "the time-check line" grep -q -E '^NOW : .{24}$' "$out"
check "the announcement" [ "$(lines_in "$out" 'Starting deployment of "[1] arm probe" ...')" = 1 ]

# A source the real compiler refuses: its error is in the deployment's log,
# where the experimenter reads it without the daemon's journal.
mkdir -p "$sources/bad"
echo 'int main(void) { return 0 }' >"$sources/bad/bad.c"
describe bad <<'DESC'
exp_id: 2
date: 2001-01-01T00:00
time: 0:00
arch: arm
dir: bad
file: bad.c
nodes: [x@node2]
DESC
check "bad was not marked started" wait_until 60 started bad
log=$("$NODEFARM" status --log bad)
echo "$log" | head -n 20
check "the compile's section in the log" grep -q "^--- nodefarm: the compile's output (exit [1-9][0-9]*) ---$" <<<"$log"
check "the compiler's error in the log" grep -q 'bad.c:1:.*error' <<<"$log"
echo ok
