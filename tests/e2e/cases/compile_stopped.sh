#!/bin/bash
# A compile stopped by the daemon's stop leaves no container behind: the
# daemon ends the container by its name, not only the `docker run` client.
# A daemon killed outright leaves its compile running; the next one removes
# that container before it compiles again.
source "$TESTBED_LIB"

# A header that is a FIFO nobody writes: the compiler waits on it for ever.
mkdir -p "$sources/slow"
mkfifo "$sources/slow/hang.h"
echo '#include "hang.h"' >"$sources/slow/slow.c"
echo 'int main(void) { return 0; }' >"$sources/slow/fast.c"
slow_description() {  # slow_description NAME ID [FILE]
  describe "$1" <<DESC
exp_id: $2
date: 2001-01-01T00:00
time: 0:00
arch: arm
dir: slow
file: ${3:-slow.c}
nodes: [x@node1]
DESC
}
containers() { docker ps -a -q --filter name=^nodefarm-exp_; }
compiling() { [ -n "$(containers)" ]; }
no_container() { [ -z "$(containers)" ]; }

start_daemon
slow_description stopped 32
check "the compile container did not start" wait_until 60 compiling
stop_daemon
check "a container outlived the daemon's stop: $(docker ps -a --filter name=^nodefarm-exp_)" \
  wait_until 30 no_container
check "a compiler outlived the daemon's stop" [ -z "$(pgrep -f arm-linux-gnueabihf-gcc || true)" ]
check "the description cut short did not stay pending" [ -e "$drop/stopped" ]
rm -f "$drop/stopped"

start_daemon
slow_description killed 33
check "the second compile container did not start" wait_until 60 compiling
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""
rm -f "$drop/killed"
check "the container should still run after SIGKILL" compiling
start_daemon
slow_description again 33 fast.c
check "the next compile did not run" wait_until 90 started again
check "the leftover container was not said to be removed" \
  grep -q -x -F "nodefarmd: removed the compile container nodefarm-exp_33 that a daemon killed before it could end it left behind" "$err"
check "a container is left" no_container
check "the program was not built" [ -e "$sources/slow/out.bin" ]
echo ok
