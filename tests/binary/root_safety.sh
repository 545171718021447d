#!/bin/bash
# Hostile objects at every path the real daemon touches as root: for each,
# what it aims at stays untouched, one report names it, and the descriptions
# beside it are still deployed. Then the foreground commands' time limits and
# stop, and a second daemon.
# Usage: root_safety.sh NODEFARMD STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

due() {  # due ID [EXTRA-LINES]: a description due at once
  printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d%s\nkeep: yes\n%b' "$1" "$1" "${2:-}"
}

# Each phase starts from an empty drop directory and record folder, and
# keeps the daemon's output as out-PHASE and err-PHASE.
phase() {
  name=$1
  rm -rf "$drop" "$ns/records" /home/benchop/NODEFARM/toflash.real
  mkdir -p "$drop" "$ns/records"
}
keep_output() {
  mv "$scratch/out" "$scratch/out-$1"
  mv "$scratch/err" "$scratch/err-$1"
}

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 stand_ins=$4
  prepare_tree
  files=/home/benchop/NODEFARM/files

  phase objects
  truncate -s 100G "$drop/sparse"
  printf 'secret\n' >/etc/nodefarm-secret
  ln -s /etc/nodefarm-secret /etc/ansible/exp_11.hosts
  due 11 'nodes: [a@n11]\n' >"$drop/linkedinv"
  mkdir -p "$files/d12"
  mkfifo "$files/d12/out.bin"
  # A writer that waits on the FIFO for as long as nobody opens it.
  sh -c "echo x >$files/d12/out.bin" &
  echo $! >"$scratch/fifo-writer"
  due 12 'arch: arm\nfile: f.c\nnodes: [a@n12]\n' >"$drop/fifobin"
  due 13 'arch: arm\nfile: f.c\nnodes: [old@n13]\n' >"$drop/replaced"
  due 13 'nodes: [new@n13b]\n' >"$scratch/replacement"
  { due 15; printf 'nodes: ['; head -c 200000 /dev/zero | tr '\0' c; echo '@n15]'; } >"$drop/longcmd"
  due 16 'nodes: [a@n16:2222]\n' >"$drop/hostport"
  due 17 'name: a\rNOW : forged\n' >"$drop/controls"
  due 18 'nodes: [a@n18]\n' >"$drop/plain"
  export NODEFARM_TEST_DOCKER_HOOK="
    case \$* in *SRC_DIR=d13*) mv $scratch/replacement $drop/replaced ;; esac"
  age_descriptions
  # Written just before the first pass: it waits for the second.
  due 14 'nodes: [a@n14]\n' >"$drop/fresh"
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  wait_for() { for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
  wait_for "$drop/replaced.started" || true
  wait_for "$drop/fresh.started" || true
  kill "$daemon"; wait "$daemon" || true
  unset NODEFARM_TEST_DOCKER_HOOK
  ls "$drop" >"$scratch/left-objects"
  cat /etc/nodefarm-secret >"$scratch/secret"
  stat -c %F /etc/ansible/exp_11.hosts >"$scratch/inventory-kind"
  kill -0 "$(cat "$scratch/fifo-writer")" && echo waiting >"$scratch/fifo-writer-state"
  kill "$(cat "$scratch/fifo-writer")" 2>/dev/null || true
  for f in "$ns"/records/*.args; do tr '\0' '|' <"$f"; echo; done >"$scratch/runs-objects"
  cat "$ns/nodes/n13b/exp_13/config_experimentation.txt" >"$scratch/n13b" 2>/dev/null || true
  # When each playbook started, by the stand-in's nanosecond stamps.
  for f in "$ns"/records/*-ansible-playbook.args; do
    echo "$(basename "$f" | cut -d- -f1) $(tr '\0' '\n' <"$f" | tail -n 1)"
  done >"$scratch/playbook-times"
  keep_output objects

  phase readonly
  printf '[exp_21]\nold ansible_user=pi\n' >/etc/ansible/exp_21.hosts
  mount --bind /etc/ansible /etc/ansible
  mount -o remount,ro,bind /etc/ansible
  due 21 'arch: arm\nfile: f.c\nnodes: [a@n21]\n' >"$drop/ro"
  run_daemon_for 2 "$stand_ins" 2
  unmount /etc/ansible
  cat /etc/ansible/exp_21.hosts >"$scratch/inventory-readonly"
  ls "$ns/records" >"$scratch/runs-readonly"
  ls "$drop" >"$scratch/left-readonly"
  keep_output readonly

  phase full
  printf '[exp_22]\nold ansible_user=pi\n' >/etc/ansible/exp_22.hosts
  mkdir -p "$ns/full"
  mount -t tmpfs -o size=16k nodefarm-test-full "$ns/full"
  cp /etc/ansible/exp_22.hosts "$ns/full/"
  mount --bind "$ns/full" /etc/ansible
  dd if=/dev/zero of=/etc/ansible/filler bs=4k 2>/dev/null || true
  due 22 'nodes: [a@n22]\n' >"$drop/full"
  run_daemon_for 1 "$stand_ins" 1
  cat /etc/ansible/exp_22.hosts >"$scratch/inventory-full"
  ls /etc/ansible >"$scratch/ansible-full"
  unmount /etc/ansible
  ls "$ns/records" >"$scratch/runs-full"
  ls "$drop" >"$scratch/left-full"
  keep_output full

  phase swap
  # The drop directory becomes a link to /etc while a compile runs; the
  # description is named like a file there.
  due 31 'arch: arm\nfile: f.c\n' >"$drop/passwd"
  age_descriptions
  export NODEFARM_TEST_DOCKER_HOOK="
    mv $drop /home/benchop/NODEFARM/toflash.real && ln -s /etc $drop"
  status=0
  PATH="$stand_ins:$PATH" timeout 60 "$bin" >"$scratch/out" 2>"$scratch/err" || status=$?
  unset NODEFARM_TEST_DOCKER_HOOK
  echo "$status" >"$scratch/status-swap"
  ls /home/benchop/NODEFARM/toflash.real >"$scratch/left-swap"
  [ -e /etc/passwd.started ] && echo "renamed" >"$scratch/etc-swap"
  rm -f "$drop"
  keep_output swap

  phase stop
  due 41 'arch: arm\nfile: f.c\n' >"$drop/slow"
  age_descriptions
  export NODEFARM_TEST_DOCKER_HOOK="echo \$\$ >$scratch/compile-pid; exec sleep 300"
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  for _ in $(seq 300); do [ -s "$scratch/compile-pid" ] && break; sleep 0.1; done
  group=$(ps -o pgid= -p "$(cat "$scratch/compile-pid")" | tr -d ' ')
  # A second daemon beside the first is refused at once.
  status=0
  timeout 20 "$bin" >/dev/null 2>"$scratch/second-err" || status=$?
  echo "$status $daemon" >"$scratch/second"
  kill -TERM "$daemon"
  status=0
  wait "$daemon" || status=$?
  unset NODEFARM_TEST_DOCKER_HOOK
  echo "$status" >"$scratch/status-stop"
  [ -n "$group" ] || echo "no compile group" >"$scratch/left-processes"
  ps -e -o pgid=,stat=,args= | awk -v g="$group" '$1 == g && $2 !~ /^Z/' >>"$scratch/left-processes"
  ls "$drop" >"$scratch/left-stop"
  keep_output stop
  exit 0
fi

bin=$1 stand_ins=$2
run_inside "$0" "$bin" "$stand_ins"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
has() { grep -q -x -F -- "$2" "$scratch/$1"; }
count() { grep -c -F -- "$2" "$scratch/$1" || true; }

# The hostile objects, each with what it aims at and the one line it gets.
has left-objects sparse || fail "the sparse description was touched"
[ "$(count err-objects 'sparse: is 107374182400 bytes, more than the 1048576 a description may hold; not read')" -ge 1 ] ||
  fail "the sparse description without its report"
[ "$(cat "$scratch/secret")" = secret ] || fail "the inventory was written through a link"
[ "$(cat "$scratch/inventory-kind")" = "regular file" ] || fail "the planted link is still there"
has left-objects linkedinv.started || fail "linkedinv was not deployed"
[ -e "$scratch/fifo-writer-state" ] || fail "out.bin, a FIFO, was opened"
grep -q 'SRC_DIR=d12' "$scratch/runs-objects" && fail "a FIFO out.bin did not count as built"
has left-objects fifobin.started || fail "fifobin was not deployed"
[ "$(count err-objects 'replaced changed while it was deployed; it stays pending, and what it holds now is deployed at the next pass')" = 1 ] ||
  fail "the replaced description without its one report"
[ "$(cat "$scratch/n13b")" = new ] || fail "the replaced description's new text was not deployed"
has left-objects replaced.started || fail "replaced was not marked started after its new text"
has left-objects longcmd || fail "longcmd was touched"
grep -q '^longcmd: command: the push to n15 would pass an argument of' "$scratch/err-objects" ||
  fail "longcmd without its report"
has left-objects hostport || fail "hostport was deployed"
grep -q '^hostport: nodes: a node address may hold a colon only as an IPv6 address' \
  "$scratch/err-objects" || fail "hostport without its report"
has out-objects 'Starting deployment of "[17] a\rNOW : forged" ...' ||
  fail "the title's control characters were not escaped"
grep -q '^NOW : forged' "$scratch/out-objects" && fail "a title forged a line"
has left-objects plain.started || fail "plain was not deployed"
has left-objects fresh.started || fail "fresh was not deployed"
first=$(sort -n "$scratch/playbook-times" | head -n 1 | cut -d' ' -f1)
fresh=$(grep 'exp_name=fresh$' "$scratch/playbook-times" | cut -d' ' -f1)
[ -n "$fresh" ] && [ $(( (fresh - first) / 1000000000 )) -ge 8 ] ||
  fail "fresh was deployed in the pass it was written just before"
unexpected=$(grep -v -E '^nodefarmd: each command is kept in a cgroup of its own under |^nodefarmd: no /usr/sbin/sendmail: |^(sparse|longcmd|hostport): |^replaced changed while|^(linkedinv|fifobin|replaced|controls|plain|fresh): the background command ended with exit status 0$' \
  "$scratch/err-objects" || true)
[ -z "$unexpected" ] || fail "unexpected reports: $unexpected"

# A read-only and a full inventory directory: nothing runs, the old inventory
# stays whole, the description stays pending, one report per pass.
[ ! -s "$scratch/runs-readonly" ] || fail "something ran without a writable inventory: $(cat "$scratch/runs-readonly")"
[ "$(cat "$scratch/inventory-readonly")" = $'[exp_21]\nold ansible_user=pi' ] || fail "the read-only inventory changed"
has left-readonly ro || fail "ro was marked started"
[ "$(count err-readonly 'ro: cannot write the inventory /etc/ansible/exp_21.hosts: Read-only file system')" = 2 ] ||
  fail "not one report per pass for the read-only directory"
[ ! -s "$scratch/runs-full" ] || fail "something ran without room for the inventory"
[ "$(cat "$scratch/inventory-full")" = $'[exp_22]\nold ansible_user=pi' ] || fail "the old inventory was cut"
[ "$(cat "$scratch/ansible-full")" = $'exp_22.hosts\nfiller' ] || fail "a temporary file was left"
has left-full full || fail "full was marked started"
has err-full 'full: cannot write the inventory /etc/ansible/exp_22.hosts: No space left on device' ||
  fail "the full disk without its report"

# The drop directory swapped for a link during a compile.
[ ! -e "$scratch/etc-swap" ] || fail "/etc/passwd was renamed"
has left-swap passwd.started || fail "the description was not marked started where it was read"
[ "$(cat "$scratch/status-swap")" = 1 ] || fail "the link was not the fatal stop"
has err-swap 'Dossier toflash non trouvable: Not a directory' || fail "the link's fatal report"

# A stop during a compile ends its whole group; a second daemon is refused.
read -r second_status first_pid <"$scratch/second"
[ "$second_status" = 1 ] || fail "the second daemon ended with $second_status, not 1"
has second-err "nodefarmd: another nodefarmd (pid $first_pid) holds the drop directory /home/benchop/NODEFARM/toflash/; this one stops" ||
  fail "the second daemon's report: $(cat "$scratch/second-err")"
[ "$(cat "$scratch/status-stop")" = 143 ] || fail "the stopped daemon ended with $(cat "$scratch/status-stop")"
[ ! -s "$scratch/left-processes" ] || fail "the compile outlived the daemon: $(cat "$scratch/left-processes")"
has left-stop slow || fail "the stopped deployment was marked started"

if [ "$failed" = 1 ]; then
  for f in out-objects err-objects err-readonly err-full err-swap err-stop; do
    echo "--- $f"; head -c 3000 "$scratch/$f" 2>/dev/null || true
  done
  exit 1
fi
echo ok
