#!/bin/bash
# The real daemon as a service manager sees it: a notify socket (NOTIFY_SOCKET)
# that hears more time to start in at each sign of life before the first
# pass has ended, and READY=1 once it has; standard error a journal stream
# (JOURNAL_STREAM names it), whose lines go to the journal's socket each
# with its priority: a failed push at error, how the daemon keeps its
# commands at info.
# Usage: service_manager.sh NODEFARMD STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 stand_ins=$4
  prepare_tree
  printf 'exp_id: 7\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/exp7"
  age_descriptions
  # A push that fails, which the daemon reports.
  export NODEFARM_TEST_SSH_HOOK='exit 255'
  # The manager's side: the notify socket's messages in order, and the
  # standard error's bytes as the journal would get them.
  status=0
  PATH="$stand_ins:$PATH" /usr/bin/python3 - "$bin" "$scratch" 2>"$scratch/manager-err" <<'EOF' || status=$?
import os, signal, socket, subprocess, sys, time
daemon, scratch = sys.argv[1], sys.argv[2]
notify_path = scratch + "/notify"
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(notify_path)
journal, stream = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
status = os.fstat(stream.fileno())
# Where a journal stream's lines go, each a datagram of fields.
os.makedirs("/run/systemd/journal", exist_ok=True)
if os.path.exists("/run/systemd/journal/socket"):
    os.unlink("/run/systemd/journal/socket")
fields = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
fields.bind("/run/systemd/journal/socket")
fields.settimeout(0.5)
env = dict(os.environ, NOTIFY_SOCKET=notify_path,
           JOURNAL_STREAM=f"{status.st_dev}:{status.st_ino}")
env.pop("WATCHDOG_USEC", None)
child = subprocess.Popen([daemon], env=env, stdout=subprocess.DEVNULL, stderr=stream)
stream.close()
messages = []
notify.settimeout(0.2)
until = time.time() + 20
while time.time() < until and not any(b"READY=1" in m for m in messages):
    try:
        messages.append(notify.recv(4096))
    except socket.timeout:
        pass
time.sleep(1)
child.send_signal(signal.SIGTERM)
child.wait(timeout=30)
entries = []
while True:
    try:
        entry = dict(line.split(b"=", 1) for line in fields.recv(65536).split(b"\n") if b"=" in line)
    except socket.timeout:
        break
    entries.append(b"<" + entry.get(b"PRIORITY", b"?") + b">" + entry.get(b"MESSAGE", b""))
open(scratch + "/notified", "wb").write(b"\n--\n".join(messages))
open(scratch + "/journal", "wb").write(b"\n".join(entries) + b"\n")
EOF
  [ "$status" = 0 ] || echo "the manager failed: $(cat "$scratch/manager-err")" >"$scratch/manager-failed"
  exit 0
fi

bin=$1 stand_ins=$2
run_inside "$0" "$bin" "$stand_ins"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
notified=$(cat "$scratch/notified" 2>&1 || true)
first_line() { { grep -n "$@" "$scratch/notified" || true; } | head -n 1 | cut -d: -f1; }
ready_at=$(first_line -x 'READY=1')
extended_at=$(first_line '^EXTEND_TIMEOUT_USEC=[0-9]*$')
[ ! -e "$scratch/manager-failed" ] || fail "$(cat "$scratch/manager-failed")"
[ -n "$ready_at" ] || fail "never told ready: $notified"
[ -n "$extended_at" ] && [ -n "$ready_at" ] && [ "$extended_at" -lt "$ready_at" ] ||
  fail "no more time to start in asked for before ready: $notified"
sed -n "$ready_at,\$p" "$scratch/notified" | grep -q '^EXTEND_TIMEOUT_USEC' &&
  fail "more time to start in asked for after ready: $notified"
grep -q -x -F '<6>nodefarmd: each command is kept in a cgroup of its own under /sys/fs/cgroup/unified/nodefarmd' "$scratch/journal" ||
  fail "how commands are kept is not at info: $(head -c 600 "$scratch/journal")"
grep -q -x -F '<3>exp7: the push to nodeA ended with exit status 255' "$scratch/journal" ||
  fail "a failed push is not at error: $(head -c 600 "$scratch/journal")"
grep -q -v '^<[0-7]>' "$scratch/journal" && fail "a line without its priority: $(grep -v '^<[0-7]>' "$scratch/journal" | head -n 3)"
[ "$failed" = 0 ] || exit 1
echo ok
