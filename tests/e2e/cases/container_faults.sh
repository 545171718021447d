#!/bin/bash
# The compile step fails without holding the deployment up: first with the
# arm_compiler image missing, then with the container engine stopped. Each
# time the failure shows in the output, the nodes still get their files and
# the description is marked started.
source "$TESTBED_LIB"

mkdir -p "$sources/probe"
echo 'int main(void) { return 0; }' >"$sources/probe/probe.c"
arm_description() {  # arm_description NAME ID
  describe "$1" <<DESC
exp_id: $2
date: 2001-01-01T00:00
time: 0:00
arch: arm
dir: probe
file: probe.c
nodes: [x@node1]
DESC
}

docker rmi arm_compiler >/dev/null
start_daemon
arm_description noimage 30
check "not started without the image" wait_until 60 started noimage
check "the missing image was not reported" grep -q -F "Unable to find image 'arm_compiler:latest'" "$err"
check "node1's file without the image" [ "$(node_file node1 exp_30/config_experimentation.txt)" = x ]
check "a program appeared from nowhere" [ ! -e "$sources/probe/out.bin" ]

kill "$(cat /run/docker.pid)"
wait_until 30 sh -c '! docker info >/dev/null 2>&1' || fail "dockerd did not stop"
arm_description noengine 31
check "not started without the engine" wait_until 60 started noengine
check "the stopped engine was not reported" grep -q -F 'Cannot connect to the Docker daemon' "$err"
check "node1's file without the engine" [ "$(node_file node1 exp_31/config_experimentation.txt)" = x ]
echo ok
