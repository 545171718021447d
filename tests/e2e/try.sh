#!/bin/bash
# The sample run of scripts/try-testbed, inside a testbed.
source "$TESTBED_LIB"
say() { printf '\n== %s\n' "$*"; }

mkdir -p "$sources/hello"
cat >"$sources/hello/hello.c" <<'C'
#include <stdio.h>
int main(void) { puts("hello from an ARM node"); return 0; }
C
start=$(next_minute)
describe hello <<DESC
exp_id: 1
name: hello
date: $start
time: 0:01
arch: arm
dir: hello
file: hello.c
nodes: [greeting=hi@node1, rate=10@node1, greeting=hello@node2]
DESC
say "the description $drop/hello, due at $start:"
cat "$drop/hello"
say "running nodefarmd; its output follows (a time check every 10 seconds until $start)"
"$NODEFARMD" > >(tee -a "$out") 2> >(tee -a "$err" >&2) &
daemon_pid=$!
wait_until 150 playbook_ended hello 0 || fail "the experiment did not finish"
stop_daemon
sleep 0.5
say "the drop directory now holds: $(ls "$drop")"
say "the inventory /etc/ansible/exp_1.hosts:"
cat /etc/ansible/exp_1.hosts
for node in $TESTBED_NODES; do
  say "$node (/home/pi):"
  if [ -d "$TESTBED_SCRATCH/nodes/$node/exp_1" ]; then
    for f in "$TESTBED_SCRATCH/nodes/$node/exp_1"/*; do
      case "$f" in
        *.bin) echo "--- ~/exp_1/$(basename "$f"): $(file -b "$f" | cut -d, -f1-2)" ;;
        *) echo "--- ~/exp_1/$(basename "$f"):"; cat "$f" ;;
      esac
    done
  else
    echo "(nothing: not part of this experiment)"
  fi
done
