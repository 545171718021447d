#!/bin/bash
# Stopping one's own experiment without root, through the real daemon's
# control socket and the real companion, while another account's 40 due
# descriptions hold the pass with pushes to nodes that never answer: the
# socket's modes and nothing anyone else can make appear, a stop by another
# user (refused, in the record and to the requester, the playbook
# untouched), junk, 1 MiB and 10,000 connections from that user (the
# owner's stop still answered at once, the daemon no larger after), the
# daemon's SIGTERM with the pushes hung, and what the companion says, and
# root does, with no daemon.
# Usage: stop_requests.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

state_is() { { "$companion" status "$1" 2>/dev/null || true; } | grep -q -E "^state: $2( \(|$)"; }
as() { local who=$1; shift; setpriv --reuid "$who" --regid "$(id -g "$who")" --init-groups -- "$@"; }
files_of() { ls "/proc/$1/fd" | wc -l; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# within SECONDS COMMAND...: runs it, keeps how long it took in
# $scratch/measured, and notes when it took longer than SECONDS: a bound far
# above what it takes (the figures to look at are the measured ones), but
# far below the pushes' time limit that a stop stuck behind them would wait.
within() {
  local limit=$1 began status=0
  shift
  began=$(date +%s%N)
  "$@" || status=$?
  took_ms=$(( ($(date +%s%N) - began) / 1000000 ))
  echo "$took_ms ms: $*" >>"$scratch/measured"
  [ "$took_ms" -le $((limit * 1000)) ] || note "$* took $took_ms ms (bound $limit s)"
  return $status
}

# What bob throws at the socket: junk, a request of 1 MiB, 10,000
# connections made and dropped, and connections held open in silence.
flood() {
  python3 - "$1" <<'EOF'
import socket, sys
path = sys.argv[1]
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    return s
for junk in (b"\x00\xffgarbage\n", b"stop ../../etc/shadow.record\n", b"x" * (1 << 20)):
    s = connect()
    try:
        s.send(junk)
        s.settimeout(5)
        s.recv(4096)
    except OSError:
        pass
    s.close()
held = [connect() for _ in range(8)]
for _ in range(10000):
    try:
        connect().close()
    except OSError:
        pass
for s in held:
    s.close()
EOF
}

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh alice
  # bob's group is alice's, whose id is alice's uid: an asker known by
  # its group would pass for alice.
  useradd -M -s /bin/sh -g alice bob
  for i in $(seq 16); do useradd -M -s /bin/sh "holder$i"; done
  describe() {  # describe NAME ID OWNER NODE
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@%s]\n' "$2" "$4" \
      >"$drop/$1"
    chown "$3" "$drop/$1"
  }
  describe exp7 7 alice nodeA
  sed -i 's/^time: .*/time: 0:10/' "$drop/exp7"  # running throughout
  age_descriptions
  export NODEFARM_TEST_PLAYBOOK_SECONDS=120
  export NODEFARM_TEST_SSH_HOOK='case "$*" in *@hang*) exec sleep 600;; esac'
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 20 state_is exp7 running || note "exp7 did not start"
  # Then bob's come due: each on a node whose ssh never answers, as a
  # blackholed address would.
  for i in $(seq 40); do describe "bob$i" $((100 + i)) bob "hang$i"; done
  # And alice's exp9, taken in the same pass: its push waits or hangs too;
  # and her exp10, whose push is over at once.
  describe exp9 9 alice hang-a9
  describe exp10 10 alice nodeB
  age_descriptions
  until_true 30 pgrep -f 'sleep 600' >/dev/null || note "no push hangs"

  socket=/run/nodefarmd/control
  [ "$(stat -c '%F %a %U' "$socket")" = "socket 666 root" ] ||
    note "the socket is $(stat -c '%F %a %U' "$socket")"
  [ "$(stat -c '%a %U' /run/nodefarmd)" = "755 root" ] ||
    note "the runtime directory is $(stat -c '%a %U' /run/nodefarmd)"
  for dir in /var/lib/nodefarmd /var/lib/nodefarmd/records /run/nodefarmd; do
    as bob touch "$dir/bob-was-here" 2>/dev/null && note "bob can make a file in $dir"
  done
  [ -e /var/lib/nodefarmd/requests ] && note "a world-writable spool is still made"

  status=0
  within 30 as bob "$companion" stop exp7 >"$scratch/bob-out" 2>"$scratch/bob-err" || status=$?
  [ "$status" = 1 ] || note "bob's stop exited $status"
  grep -q -x -F 'nodefarm: bob may not stop it: only its owner (alice), the operator account benchop or root may' \
    "$scratch/bob-err" || note "bob was told: $(cat "$scratch/bob-err")"
  state_is exp7 running || note "bob's request stopped exp7"
  grep -q -x 'exp7: refused a stop: bob may not stop it: .*' "$scratch/err" ||
    note "the daemon did not say it refused bob"
  # bob asks again and again: alice's record does not grow by a byte, and
  # the daemon says it once a minute, not once a refusal.
  record7=$(ls /var/lib/nodefarmd/records/*-exp_7.record)
  size_before=$(stat -c %s "$record7")
  refusals_began=$(date +%s)
  as bob /usr/bin/python3 -c '
import socket, sys
for _ in range(10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sys.argv[1])
    s.send(b"stop " + sys.argv[2].encode() + b"\n")
    s.settimeout(5)
    try:
        s.recv(4096)
    except OSError:
        pass
    s.close()' "$socket" "$(basename "$record7")" >"$scratch/refusals" 2>&1 || note "bob's refusals: $(cat "$scratch/refusals")"
  echo "10 refused stops in $(( $(date +%s) - refusals_began )) s" >>"$scratch/measured"
  [ "$(stat -c %s "$record7")" = "$size_before" ] ||
    note "bob's refused stops grew alice's record from $size_before to $(stat -c %s "$record7") bytes"
  [ "$(grep -c '^exp7: refused a stop: bob' "$scratch/err")" = 1 ] ||
    note "the daemon said bob's refusals $(grep -c '^exp7: refused a stop: bob' "$scratch/err") times"
  # Its own record's name spelled otherwise is no name, even for its
  # owner: with a NUL, a newline or a path, another spelling of one record
  # must not pass for another stop, nor reach a file elsewhere.
  as alice /usr/bin/python3 -c '
import socket, sys
name = sys.argv[2].encode()
for spelled in (name + b"\x00.record", name + b"\nstop " + name, b"../records/" + name,
                b"./" + name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sys.argv[1])
    s.send(b"stop " + spelled + b"\n")
    s.settimeout(5)
    print(repr(spelled), s.recv(4096).decode(errors="replace").strip())' "$socket" "$(basename "$record7")" \
    >"$scratch/spelled" 2>&1 || true
  [ "$(grep -c 'not a request' "$scratch/spelled")" = 4 ] ||
    note "a stop name spelled otherwise was taken: $(cat "$scratch/spelled")"
  state_is exp7 running || note "a stop with its name spelled otherwise stopped exp7"

  # One whose pushes are over waits for its launch (a second, for the
  # pool's others to end): a stop then cuts it short as well, and it is
  # never launched. Asked a moment after its push, within that second.
  until_true 30 grep -alqs 'exp_10' "$NODEFARM_TEST_RECORDS"/*-ssh.args || note "exp10 was not pushed"
  sleep 0.2
  status=0
  within 30 as alice "$companion" stop exp10 >"$scratch/exp10-out" 2>"$scratch/exp10-err" ||
    status=$?
  [ "$status" = 0 ] || note "alice's stop of exp10 exited $status: $(cat "$scratch/exp10-err")"
  grep -q -x 'stopped exp10 (before its playbook started)' "$scratch/exp10-out" ||
    note "alice's stop of exp10 said: $(cat "$scratch/exp10-out" "$scratch/exp10-err")"
  until_true 10 state_is exp10 stopped || note "exp10 is not stopped"
  sleep 2
  grep -alqs 'exp_10' "$NODEFARM_TEST_RECORDS"/*-ansible-playbook.args &&
    note "exp10's playbook was started after its stop"

  # A stop of a deployment still in its pushes ends them and cuts it short
  # before its playbook; its description is done with.
  until_true 30 state_is exp9 deploying || note "exp9 is not deploying"
  status=0
  within 30 as alice "$companion" stop exp9 >"$scratch/exp9-out" 2>"$scratch/exp9-err" ||
    status=$?
  [ "$status" = 0 ] || note "alice's stop of exp9 exited $status: $(cat "$scratch/exp9-err")"
  grep -q -x 'stopped exp9 (before its playbook started)' "$scratch/exp9-out" ||
    note "alice's stop of exp9 said: $(cat "$scratch/exp9-out" "$scratch/exp9-err")"
  until_true 10 state_is exp9 stopped || note "exp9 is not stopped"
  until_true 10 test -e "$drop/exp9.started" || note "exp9 was not renamed .started"
  pgrep -f 'hang-a9' >/dev/null && note "exp9's push still runs"
  pgrep -f 'ansible-playbook.*exp_9' >/dev/null && note "exp9's playbook was started"

  # Sixteen other accounts each hold their four silent connections, and bob
  # floods the socket: more than it takes in all. The owner's stop finds
  # room, and the daemon neither keeps files nor grows for the flood.
  for i in $(seq 16); do
    as "holder$i" /usr/bin/python3 -c '
import socket, sys, time
held = []
for _ in range(4):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sys.argv[1])
    held.append(s)
time.sleep(4)' "$socket" >/dev/null 2>&1 &
  done
  sleep 0.5
  # One of them asks for more than its share: told the daemon is busy,
  # never that it is not running.
  as holder1 "$companion" status >/dev/null 2>"$scratch/busy-err" || true
  grep -q -x 'nodefarm: the daemon is busy: 4 connections at once; try again' "$scratch/busy-err" &&
    ! grep -q 'not running' "$scratch/busy-err" ||
    note "an account over its share was told: $(cat "$scratch/busy-err")"
  files_before=$(files_of "$daemon") rss_before=$(rss_of "$daemon")
  as bob bash -c "$(declare -f flood); flood $socket" >"$scratch/flood" 2>&1 &
  flooding=$!
  sleep 1
  # Asked twice at once: one stop, and the other asker told so.
  as alice "$companion" stop exp7 >"$scratch/alice-again" 2>&1 &
  again=$!
  within 30 as alice "$companion" stop exp7 >"$scratch/alice-out" 2>"$scratch/alice-err" || true
  wait "$again" || true
  [ "$(cat "$scratch/alice-out" "$scratch/alice-again" | grep -c -x 'stopped exp7 (playbook pid [0-9]*)')" = 1 ] ||
    note "alice's two stops were told: $(cat "$scratch/alice-out" "$scratch/alice-err" "$scratch/alice-again")"
  state_is exp7 stopped || note "exp7 is not stopped"
  { "$companion" status exp7 || true; } | grep -q '^stopped: by alice at ' || note "not stopped by alice"
  pgrep -f 'ansible-playbook.*exp_7' >/dev/null && note "exp7's playbook still runs"
  wait "$flooding" || note "the flood failed: $(cat "$scratch/flood")"
  sleep 6  # what bob held open is closed by now
  [ "$(files_of "$daemon")" -le $((files_before + 2)) ] ||
    note "the daemon holds $(files_of "$daemon") files, $files_before before the flood"
  [ "$(rss_of "$daemon")" -le $((rss_before + 4096)) ] ||
    note "the daemon grew from $rss_before to $(rss_of "$daemon") KiB in the flood"
  [ "$(grep -c 'on the control socket' "$scratch/err")" -le 2 ] ||
    note "the flood was said more than once: $(grep -c 'on the control socket' "$scratch/err") lines"
  pgrep -f 'sleep 600' >/dev/null || note "the pushes did not hang until the stop"

  # The daemon's SIGTERM, with bob's pushes hung: it ends them and goes.
  kill -TERM "$daemon"
  within 30 wait "$daemon" || true
  pgrep -f 'sleep 600' >/dev/null && note "hung pushes outlived the daemon"
  [ -e "$socket" ] && note "the socket outlived the daemon"

  # With no daemon: one line, at once; root stops, others are told who can.
  rm -f "$drop"/bob*
  for command in status queue; do
    within 10 as alice "$companion" "$command" >/dev/null 2>"$scratch/down-$command" || true
    grep -q -x -F 'nodefarm: nodefarmd is not running: nothing will be deployed until it is started (systemctl start nodefarmd)' \
      "$scratch/down-$command" || note "$command without a daemon said: $(cat "$scratch/down-$command")"
  done
  describe exp8 8 alice nodeA
  touch -h -d '-1 minute' "$drop/exp8"
  unset NODEFARM_TEST_SSH_HOOK
  PATH="$stand_ins:$PATH" "$bin" >>"$scratch/out" 2>>"$scratch/err" &
  daemon=$!
  until_true 30 state_is exp8 running || note "exp8 did not start"
  kill -KILL "$daemon"
  wait "$daemon" 2>/dev/null || true
  status=0
  within 10 as alice "$companion" stop exp8 >/dev/null 2>"$scratch/alice-down" || status=$?
  [ "$status" = 1 ] || note "alice's stop without a daemon exited $status"
  grep -q -F 'nodefarmd is not running' "$scratch/alice-down" &&
    grep -q -F 'only root can stop "exp8" (sudo nodefarm stop exp8)' "$scratch/alice-down" ||
    note "alice's stop without a daemon said: $(cat "$scratch/alice-down")"
  "$companion" stop exp8 >"$scratch/root-out" 2>&1 || note "root's stop: $(cat "$scratch/root-out")"
  state_is exp8 stopped || note "exp8 is not stopped"
  cat "$scratch/measured"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
