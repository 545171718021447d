#!/bin/bash
# The owner of a deployment is told of its end (and of its start when asked)
# through the real daemon: by a recording sendmail (/usr/sbin/sendmail -t)
# and a hook in /etc/nodefarmd/notify.d, one message per event with its
# fields, and the owner of a refused description told once; nothing for
# notify: none; nothing twice across a restart; a
# sendmail that hangs is cut off at its limit while the next description
# deploys on time; a hook directory that others may write is refused.
# Usage: notices.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

count() { find "$1" -type f | wc -l; }
at_least() { [ "$(count "$1")" -ge "$2" ]; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh alice
  mail="$ns/mail" hooked="$ns/hooked"
  mkdir "$mail" "$hooked" "$ns/upper-sbin" "$ns/work-sbin"
  mount -t overlay nodefarm-test-sbin -o "lowerdir=/usr/sbin,upperdir=$ns/upper-sbin,workdir=$ns/work-sbin" /usr/sbin
  cat >/usr/sbin/sendmail <<STAND_IN
#!/bin/sh
# A mail transport that takes every message: its arguments, then the message.
[ -e "$ns/hang" ] && exec sleep 600
{ echo "args: \$*"; cat; } >"$mail/\$(date +%s%N)"
STAND_IN
  chmod 755 /usr/sbin/sendmail
  mkdir -p /etc/nodefarmd/notify.d
  printf '#!/bin/sh\ncat >"%s/$(date +%%s%%N).json"\n' "$hooked" >/etc/nodefarmd/notify.d/50-record
  chmod 755 /etc/nodefarmd/notify.d/50-record
  chmod 777 "$hooked"
  describe() {  # describe NAME ID [NOTIFY]
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n%s' "$2" \
      "${3:+notify: $3
}" >"$drop/$1"
    chown alice "$drop/$1"
  }
  describe exp7 7
  describe exp8 8 none
  describe exp9 9 'start, end'
  describe later 5
  sed -i 's/^date: .*/date: 2099-01-01T00:00/' "$drop/later"
  printf 'date: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' >"$drop/broken"
  chown alice "$drop/broken"
  age_descriptions
  export NODEFARM_TEST_PLAYBOOK_SECONDS=1
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 40 at_least "$mail" 4 || note "not four mails: $(count "$mail")"
  until_true 10 at_least "$hooked" 4 || note "not four hook calls: $(count "$hooked")"
  seen=$(passes)
  until_true 30 passes_beyond $((seen + 2)) || note "no two more passes"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  cat "$mail"/* >"$scratch/mails"
  [ "$(count "$mail")" = 4 ] || note "$(count "$mail") mails: $(grep '^Subject' "$scratch/mails")"
  grep -q -x 'args: -t -oi' "$scratch/mails" || note "sendmail was not given -t -oi"
  [ "$(grep -c -x 'To: alice' "$scratch/mails")" = 4 ] || note "not every mail to alice"
  grep -q -x '  exp_id: is missing' "$scratch/mails" || note "the refusal's reason is not in its mail"
  for subject in 'exp7 ended ok' 'exp9 started' 'exp9 ended ok' 'broken refused'; do
    [ "$(grep -c -x "Subject: nodefarm: $subject" "$scratch/mails")" = 1 ] ||
      note "not one mail: $subject; the subjects: $(grep '^Subject' "$scratch/mails" | tr '\n' ';')"
  done
  grep -q '^Subject: nodefarm: exp8' "$scratch/mails" && note "a mail for exp8, which asks for none"
  grep -q -x 'outcome: ok' "$scratch/mails" || note "no outcome in the mails"
  grep -q -x '  | nodeA *: ok=1 .*' "$scratch/mails" || note "no last lines of the playbook's output"
  grep -q -x 'all of it: nodefarm status exp7; nodefarm status --log exp7' "$scratch/mails" ||
    note "no command to see the rest"
  cat "$hooked"/* >"$scratch/hooked"
  python3 -c 'import json, sys
for line in open(sys.argv[1]):
    event = json.loads(line)
    assert event["owner"] == "alice", event
    assert event["event"] in ("start", "end", "refused"), event
    assert event["event"] == "refused" or event["exp_id"] in (7, 9), event' "$scratch/hooked" || note "the hooks' JSON: $(cat "$scratch/hooked")"
  [ "$(grep -c "\"event\":\"end\"" "$scratch/hooked")" = 2 ] || note "not two end events to the hook: $(cat "$scratch/hooked")"
  grep -q '^notified: end mail$' /var/lib/nodefarmd/records/*exp_7.record || note "exp7's record says no mail"
  grep -q '^notified: end hook 50-record$' /var/lib/nodefarmd/records/*exp_7.record || note "exp7's record says no hook"

  # Started again: nothing is sent twice. A hanging sendmail is cut off
  # while the next description deploys on time.
  touch "$ns/hang"
  describe exp10 10
  touch -d '-1 minute' "$drop/exp10"
  began=$(date +%s)
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  until_true 30 test -e "$drop/exp10.started" || note "exp10 was not deployed"
  [ $(( $(date +%s) - began )) -le 15 ] || note "exp10 waited $(( $(date +%s) - began )) s"
  until_true 80 grep -q '^exp10: the end notice by mail failed: timed out' "$scratch/err" ||
    note "the hanging sendmail was not cut off: $(cat "$scratch/err")"
  [ "$(count "$mail")" = 4 ] || note "mails sent again after the restart: $(count "$mail")"
  until_true 10 at_least "$hooked" 5 || true
  [ "$(count "$hooked")" = 5 ] || note "hook calls after the restart: $(count "$hooked") (4 before, exp10's end)"
  { "$companion" status exp10 || true; } | grep -q '^notice failed: end mail: timed out' ||
    note "status exp10 does not say its notice failed"
  # A hook directory that others may write: refused, in one line, and its
  # hooks not run for exp11's end.
  rm "$ns/hang"
  chmod 777 /etc/nodefarmd/notify.d
  describe exp11 11
  touch -d '-1 minute' "$drop/exp11"
  until_true 30 test -e "$drop/exp11.started" || note "exp11 was not deployed"
  until_true 30 grep -q '^notified: end mail$' /var/lib/nodefarmd/records/*exp_11.record ||
    note "exp11's end was not mailed"
  seen=$(passes)
  until_true 30 passes_beyond $((seen + 2)) || note "no two more passes"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  [ "$(grep -c -x 'nodefarmd: the hook directory /etc/nodefarmd/notify.d is writable by others than root: none of its hooks is run' "$scratch/err")" = 1 ] ||
    note "the hook directory was not refused in one line: $(cat "$scratch/err")"
  [ "$(count "$hooked")" = 5 ] || note "a hook of a directory others may write was run"
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
