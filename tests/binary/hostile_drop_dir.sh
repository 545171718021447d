#!/bin/bash
# Whatever lands in the drop directory, the real daemon neither crashes,
# blocks, follows a link nor deploys what it shouldn't, says why where a
# report is due, and handles everything else as usual.
# Usage: hostile_drop_dir.sh NODEFARMD STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

# Due at once, each with an exp_id of its own: two with one exp_id would
# wait for each other's playbook.
next_id=100
due() { printf 'exp_id: %d\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\n' "${1:-$next_id}"; }
later=$'exp_id: 2\ndate: 2999-01-01T00:00\ntime: 0:01\ndir: d\n'
long_name=$(printf 'a%.0s' $(seq 255))

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 stand_ins=$4
  prepare_tree
  # Binary junk, the same every run.
  awk 'BEGIN { for (i = 0; i < 8192; i++) printf "%c", (i * 7919) % 256 }' >"$drop/junk"
  { due 101; printf 'nodes: [a\0b@node1]\n'; } >"$drop/nul"
  { due 102; head -c 10000000 < <(yes 'padding: a line the reader ignores'); echo
    echo 'nodes: [x@big1]'; } >"$drop/big"
  { due 103; printf 'name: '; printf 'n%.0s' $(seq 100000); echo; } >"$drop/longline"
  { printf '%s' "$later"; printf 'nodes: ['; for i in $(seq 3000); do printf 'l@n%d, ' "$i"; done
    echo ']'; } >"$drop/manynodes"
  mkfifo "$drop/fifo"
  ln -s /etc/shadow "$drop/shadow"
  for name in "my exp" "it's" $'new\nline' "$long_name"; do
    next_id=$((next_id + 10)); due >"$drop/$name"; done
  # Pairs whose compile step swaps the partner: a pass reads every
  # description before any stage runs, so both are deployed as they were
  # read; one that was swapped is not marked started (both may be, unless
  # one was marked before its partner's compile came to it), and what took
  # its place is no regular file for the next pass's listing.
  mkdir "$scratch/elsewhere"
  for kind in removed fifo link; do
    for side in a b; do
      next_id=$((next_id + 1))
      { due; printf 'arch: arm\nfile: f.c\ndir: %s-%s\n' "$kind" "$side"; } | sed 's/^dir: d$//' \
        >"$drop/$kind-$side"
    done
  done
  export NODEFARM_TEST_DOCKER_HOOK='
    for arg; do case $arg in SRC_DIR=*) self=${arg#SRC_DIR=} ;; esac; done
    kind=${self%-*}
    case $self in *-a) other=$kind-b ;; *) other=$kind-a ;; esac
    target=/home/benchop/NODEFARM/toflash/$other
    [ -f "$target" ] && [ ! -L "$target" ] || exit 0
    case $kind in
      removed) rm -f "$target" ;;
      fifo) rm -f "$target" && mkfifo "$target" ;;
      link) rm -f "$target" && ln -s /etc/shadow "$target" ;;
    esac'
  # Two passes: eight time checks at the first (longline, manynodes and
  # every one of the pairs), then manynodes alone.
  run_daemon_for 9 "$stand_ins"
  ls "$drop" >"$scratch/left"
  exit 0
fi

bin=$1 stand_ins=$2
run_inside "$0" "$bin" "$stand_ins"
out="$scratch/out" err="$scratch/err"
fail() {
  echo "FAIL: $*"
  echo "--- left in the drop directory"; cat "$scratch/left"
  echo "--- stderr"; head -c 5000 "$err"
  exit 1
}
left() { grep -q -x -F -- "$1" "$scratch/left"; }
reported() { grep -q -F -- "$1" "$err"; }

left longline.started || fail "longline was not deployed"
reported 'big: is 10000070 bytes, more than the 1048576 a description may hold; not read' ||
  fail "big without its report"
left big || fail "big was touched"
reported 'junk: date: is missing' || fail "junk without its report"
left junk || fail "junk was touched"
reported 'nul: nodes: a configuration line holds a NUL byte: "a\x00b"' || fail "the NUL byte"
left nul || fail "nul was deployed"
[ "$(grep -c '^ / EXP : Tue Jan  1 00:00:00 2999$' "$out")" -ge 2 ] || fail "manynodes not read twice"
left manynodes && left fifo && left shadow || fail "the many nodes, the FIFO or the link changed"
reported 'my exp: description name: may hold only' || fail "the name with a blank"
reported "it's: description name: may hold only" || fail "the name with a quote"
reported 'new\nline: description name: may hold only' || fail "the name with a newline"
reported "$long_name: description name: is too long to be marked started" || fail "the long name"
for name in "my exp" "it's" "$long_name"; do left "$name" || fail "$name was deployed"; done
for kind in removed fifo link; do
  started=$(grep -c -x "$kind-[ab].started" "$scratch/left" || true)
  [ "$started" -le 1 ] || fail "$started of the $kind pair marked started, though one was swapped"
  for side in a b; do
    left "$kind-$side.started" ||
      reported "$kind-$side went away while it was deployed" ||
      reported "$kind-$side changed while it was deployed; it stays pending" ||
      fail "$kind-$side neither started nor seen swapped"
  done
done
# Nothing else went wrong: every line on stderr is one of those above.
unexpected=$(grep -v -E '^nodefarmd: each command is kept in a cgroup of its own under |^nodefarmd: no /usr/sbin/sendmail: |^(junk|nul|big|my exp|it.s|new\\nline|a{255}): |^Error while opening the file\.$|^: (No such file or directory|Not a regular file|Too many levels of symbolic links)$|^(longline|(removed|fifo|link)-[ab]): the background command ended with exit status 0$|^(removed|fifo|link)-[ab] went away while it was deployed: |^(fifo|link)-[ab] changed while it was deployed; ' "$err" | head -c 2000 || true)
[ -z "$unexpected" ] || fail "unexpected reports: $unexpected"
echo ok
