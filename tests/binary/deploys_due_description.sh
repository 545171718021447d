#!/bin/sh
# The real daemon, with its built-in paths, in private namespaces: a due
# description ends as NAME.started with its inventory written and its
# playbook started once over two passes; one not yet due stays pending.
# Usage: deploys_due_description.sh NODEFARMD STAND-INS-DIR
set -eu
. "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 stand_ins=$4
  prepare_tree
  mkdir -p /home/benchop/NODEFARM/files/run7
  cat >"$drop/exp7" <<'DESC'
exp_id: 7
name: binary test
date: 2001-01-01T00:00
time: 1:00
dir: run7
file: probe.c
arch: arm
nodes: [a@nodeA, b@nodeB]
keep: yes
DESC
  printf 'exp_id: 8\ndate: 2999-01-01T00:00\ntime: 1:00\ndir: run8\n' >"$drop/later"
  # Two passes: exp7 and later at the first, later alone at the second.
  run_daemon_for 3 "$stand_ins"
  {
    echo "started: $(ls "$drop" | sort | tr '\n' ' ')"
    echo "inventory:"; cat /etc/ansible/exp_7.hosts
    # Sorted: the pushes run side by side (the unit tests hold the order
    # of the stages).
    for f in "$ns"/records/*.args; do
      printf 'run: '; tr '\0' '|' <"$f"; echo
    done | LC_ALL=C sort
    for node in nodeA nodeB; do
      printf '%s: ' "$node"; cat "$ns/nodes/$node/exp_7/config_experimentation.txt"
    done
  } >"$scratch/result"

  # Due at the next minute, 3 or 4 s after the daemon's start (which waits
  # for the 56th second): deployed by a pass at its start's second, not by
  # the next of the passes 10 s apart.
  until [ "$(date +%S)" = 56 ]; do sleep 0.2; done
  soon=$(date -d '+10 seconds' +%Y-%m-%dT%H:%M)
  printf 'exp_id: 9\ndate: %s\ntime: 1:00\ndir: run9\nnodes: [a@nodeA]\n' "$soon" >"$drop/soon"
  age_descriptions
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out-soon" 2>"$scratch/err-soon" &
  daemon=$!
  for _ in $(seq 200); do
    grep -q 'Starting deployment of "\[9\]' "$scratch/out-soon" && break
    sleep 0.1
  done
  kill "$daemon"
  wait "$daemon" || true
  date -d "$soon" '+%a %b %e %H:%M:%S %Y' >"$scratch/soon-shown"
  exit 0
fi

bin=$1 stand_ins=$2
run_inside "$0" "$bin" "$stand_ins"

fail() {
  echo "FAIL: $*"
  for f in result out err; do echo "--- $f"; cat "$scratch/$f" 2>/dev/null || true; done
  exit 1
}
# The pass that deployed soon read its clock within a moment of the start.
soon_shown=$(cat "$scratch/soon-shown")
deployed_at=$(grep -B 1 -x -F " / EXP : $soon_shown" "$scratch/out-soon" | sed -n 's/^NOW : //p' | tail -n 1)
grep -q 'Starting deployment of "\[9\]' "$scratch/out-soon" || fail "soon was not deployed: $(cat "$scratch/out-soon")"
# (A machine so slow that the daemon's first pass came after the start
# found it due at once: that pass is the deploying one, and proves nothing.)
soon_passes=$(grep -c -x -F " / EXP : $soon_shown" "$scratch/out-soon" || true)
[ "$soon_passes" = 1 ] || [ $(( $(date -d "$deployed_at" +%s) - $(date -d "$soon_shown" +%s) )) -le 2 ] ||
  fail "soon, due at $soon_shown, was deployed by the pass of $deployed_at"
playbook="ansible-playbook|/home/benchop/NODEFARM/ansible.yml|-i|/etc/ansible/exp_7.hosts|-e|servernames=exp_7 exp_duration=3600 binary_dir=run7 exp_name=exp7|"
expected=$(cat <<EOT
started: exp7.started later 
inventory:
[exp_7]
nodeA ansible_user=pi
nodeB ansible_user=pi
run: $playbook
run: docker|ps|-a|--filter|name=^nodefarm-exp_|--format|{{.Names}}|
run: docker|run|--rm|-v|/home/benchop/NODEFARM/files/:/exp|-e|SRC_NAME=probe.c|-e|SRC_DIR=run7|--name|nodefarm-exp_7|arm_compiler|
run: runuser|-l|benchop|-c|ansible-playbook '/home/benchop/NODEFARM/ansible.yml' -i '/etc/ansible/exp_7.hosts' -e 'servernames=exp_7 exp_duration=3600 binary_dir=run7 exp_name=exp7'|
run: runuser|-l|benchop|-c|printf '%s\n' 'a' | ssh 'pi@nodeA' 'mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt'|
run: runuser|-l|benchop|-c|printf '%s\n' 'b' | ssh 'pi@nodeB' 'mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt'|
run: ssh|pi@nodeA|mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt|
run: ssh|pi@nodeB|mkdir ~/exp_7 && cat > ~/exp_7/config_experimentation.txt|
nodeA: a
nodeB: b
EOT
)
[ "$(cat "$scratch/result")" = "$expected" ] || fail "unexpected result"
grep -qx 'Starting deployment of "\[7\] binary test" ...' "$scratch/out" || fail "no announcement"
[ "$(grep -c '^Starting deployment' "$scratch/out")" = 1 ] || fail "announced more than once"
grep -qx 'exp7: the background command ended with exit status 0' "$scratch/err" ||
  fail "the playbook's end was not reported"
[ ! -e /etc/ansible/exp_7.hosts ] || fail "an inventory was written on the host"
echo "ok"
