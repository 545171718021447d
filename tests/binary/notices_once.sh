#!/bin/bash
# Each notice once, through the real daemon: a hook put in place while
# ended deployments lie in the records gets none of them, only the next
# one's, and neither does a mail transport put in place after them; with the
# state directory read-only after a deployment began, its end notice goes
# to the mail and the hook once, said in one line, and is kept once the
# directory takes it again; another account's 300 refused descriptions
# earn it one mail and hold nobody's end notice back; a sender killed while
# the mail server holds the mail it took does not make it go out twice.
# Usage: notices_once.sh NODEFARMD NODEFARM STAND-INS-DIR
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

count() { find "$1" -type f | wc -l; }
at_least() { [ "$(count "$1")" -ge "$2" ]; }
in_mails() { cat "$mail"/* 2>/dev/null | grep -c -x -F "$1" || true; }
in_hooked() { cat "$hooked"/* 2>/dev/null | grep -c -F "$1" || true; }
mailed() { [ "$(in_mails "$1")" = "$2" ]; }
mails_to() { grep -l -x "To: $1" "$mail"/* 2>/dev/null | wc -l; }
mailed_to() { [ "$(mails_to "$1")" -ge 1 ]; }

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5
  prepare_tree
  useradd -M -s /bin/sh alice
  useradd -M -s /bin/sh bob
  mail="$ns/mail" hooked="$ns/hooked"
  mkdir "$mail" "$hooked" "$ns/upper-sbin" "$ns/work-sbin"
  chmod 777 "$hooked"
  mount -t overlay nodefarm-test-sbin -o "lowerdir=/usr/sbin,upperdir=$ns/upper-sbin,workdir=$ns/work-sbin" /usr/sbin
  # A mail server that takes half a second a mail.
  printf '#!/bin/sh\nsleep 0.5\ncat >"%s/$(date +%%s%%N)"\n' "$mail" >/usr/sbin/sendmail
  chmod 755 /usr/sbin/sendmail
  describe() {  # describe NAME ID OWNER
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\ndir: d\nnodes: [a@nodeA]\n' "$2" >"$drop/$1"
    chown "$3" "$drop/$1"
    touch -d '-1 minute' "$drop/$1"
  }
  # Four deployments that ended an hour ago, mailed, and one two days ago,
  # never told: older than the mail transport.
  records=/var/lib/nodefarmd/records
  mkdir -p "$records"
  old_record() {  # old_record ID ENDED [NOTIFIED]
    local at name
    at=$(date -u -d "@$2" +%Y%m%dT%H%M%SZ)
    name="$records/$at-exp_$1.record"
    printf 'description: old%s\nexp_id: %s\ntitle: \ndue: %s\nbegan: %s\nsequence: %s\nowner: alice\nnotify: end\nplaybook pid: 999999\nplaybook process start: 1\nplaybook started: %s\nduration: 60\nplaybook: exit 0\nended: %s\n%s' \
      "$1" "$1" "$2" "$2" "$1" "$2" "$2" "${3:+$3
}" >"$name"
  }
  hour_ago=$(( $(date +%s) - 3600 ))
  for id in 1 2 3 4; do old_record "$id" "$hour_ago" 'notified: end mail'; done
  old_record 5 $(( $(date +%s) - 2 * 86400 ))
  mkdir -p /etc/nodefarmd/notify.d
  printf '#!/bin/sh\ncat >"%s/$(date +%%s%%N).json"\n' "$hooked" >/etc/nodefarmd/notify.d/50-record
  chmod 755 /etc/nodefarmd/notify.d/50-record

  describe exp6 6 alice
  export NODEFARM_TEST_PLAYBOOK_SECONDS=4
  PATH="$stand_ins:$PATH" "$bin" >"$scratch/out" 2>"$scratch/err" &
  daemon=$!
  record6() { ls "$records"/*-exp_6.record 2>/dev/null; }
  # has PATTERN ID: the record of expID has a line PATTERN matches.
  has() { grep -s -q "$1" "$records"/*-exp_"$2".record; }
  until_true 30 has '^playbook pid: ' 6 || note "exp6 never ran"
  # Read-only while exp6 runs: its end notices cannot be kept.
  mount --bind /var/lib/nodefarmd /var/lib/nodefarmd
  mount -o remount,ro,bind /var/lib/nodefarmd
  until_true 30 at_least "$mail" 1 || note "exp6's end was not mailed"
  until_true 10 at_least "$hooked" 1 || note "exp6's end did not reach the hook"
  sleep 6  # six serves, each of which would hand it over again
  [ "$(in_mails 'Subject: nodefarm: exp6 ended ok')" = 1 ] || note "exp6's end mailed $(in_mails 'Subject: nodefarm: exp6 ended ok') times"
  [ "$(in_hooked '"exp_id":6')" = 1 ] || note "exp6's end hooked $(in_hooked '"exp_id":6') times"
  [ "$(grep -c 'cannot keep the notices handed over (Read-only file system)' "$scratch/err")" = 1 ] ||
    note "not one line for the notices the record could not keep: $(cat "$scratch/err")"
  unmount /var/lib/nodefarmd
  until_true 10 has '^notified: end hook 50-record$' 6 ||
    note "the notices were not kept once the directory took them: $(cat "$(record6)")"
  [ "$(grep -c '^notified: end ' "$(record6)")" = 2 ] || note "exp6's record: $(cat "$(record6)")"
  cat "$hooked"/* | grep -q '"exp_id":[1-5],' && note "the hook got notices of deployments that ended before it was put in place"
  [ "$(in_mails 'Subject: nodefarm: old5 ended ok')" = 0 ] || note "a deployment two days over was mailed"

  # Bob's 300 refused descriptions, and alice's exp7 ending meanwhile.
  for i in $(seq 300); do
    printf 'date: 2001-01-01T00:00\ntime: 0:01\ndir: d\n' >"$drop/junk$i"
    chown bob "$drop/junk$i"
  done
  touch -d '-1 minute' "$drop"/junk*
  describe exp7 7 alice
  until_true 60 has '^ended: ' 7 || note "exp7 did not end"
  ended=$(date +%s)
  until_true 30 mailed 'Subject: nodefarm: exp7 ended ok' 1 || note "exp7's end was not mailed"
  took=$(( $(date +%s) - ended ))
  echo "exp7's end mail $took s after its end" >"$scratch/measured"
  [ "$took" -le 25 ] || note "exp7's end mail came $took s after its end"
  until_true 30 mailed_to bob || note "bob got no mail"
  sleep 3
  [ "$(mails_to bob)" = 1 ] || note "bob got $(mails_to bob) mails"
  grep -q -x 'Subject: nodefarm: 300 of your descriptions are not deployed' "$mail"/* ||
    note "bob's mail does not gather his 300 descriptions"

  # exp8's end mail: the mail server takes it, then holds on, and the
  # daemon's sender waiting for it is killed.
  printf '#!/bin/sh
sleep 0.5
f="%s/$(date +%%s%%N)"
cat >"$f"
if grep -q "^Subject: nodefarm: exp8 " "$f"; then touch "%s/exp8-taken"; exec sleep 31; fi
' \
    "$mail" "$ns" >/usr/sbin/sendmail
  describe exp8 8 alice
  until_true 60 test -e "$ns/exp8-taken" || note "exp8's end mail never reached the mail server"
  parent_of() { awk '{print $4}' "/proc/$1/stat" 2>/dev/null; }
  holding=$(pgrep -f -x 'sleep 31' | head -n 1 || true)
  # The mail server is the sleep (it execs it); its parent the sender.
  sender=$(parent_of "$holding")
  if [ -n "$sender" ] && [ "$sender" != "$daemon" ] &&
    [ "$(cat "/proc/$sender/comm" 2>/dev/null)" = nodefarmd ]; then
    kill -KILL "$sender"
  else
    note "no sender of exp8's mail found above the mail server ($holding)"
  fi
  sleep 12  # passes and serves enough to hand it over again
  [ "$(in_mails 'Subject: nodefarm: exp8 ended ok')" = 1 ] ||
    note "exp8's end mailed $(in_mails 'Subject: nodefarm: exp8 ended ok') times"
  [ "$(grep -c 'may not have gone out: its sender ended while handing it over' "$scratch/err")" = 1 ] ||
    note "not one line for the notice cut short: $(grep 'exp_8' "$scratch/err")"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3
run_and_report "$0" "$bin" "$companion" "$stand_ins"
