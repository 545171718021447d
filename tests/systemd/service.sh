#!/bin/bash
# The service under a real systemd (PID 1 in a container booted here), with
# the Debian package installed as an operator installs it, real runuser
# and a real ansible-playbook running a real playbook (on the host itself:
# a program that runs long and leaves a child that ignores SIGTERM), and a
# stand-in for the nodes' ssh, all in the unit's sandbox. Checked there: the service starts once the drop directory
# exists; a due description is deployed, its playbook runs in a scope of its
# own so that the service's cgroup holds the daemon alone; a restart of the
# service, and an upgrade's, leave the playbook running, with no word from
# systemd about left-over processes; the drop directory removed and put
# back brings the service back; another user's `nodefarm stop` is refused
# and the owner's, carried out by the daemon, ends every process of the
# playbook, and the owner gets one mail of it; `systemctl stop` ends the daemon within its timeout; a purge
# leaves nothing of the package.
# Usage: service.sh TOP   (the package from TOP/build/package)
set -euo pipefail
top=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root to boot a container"; exit 77; fi
deb=$(ls "$top"/build/package/nodefarmd_*.deb 2>/dev/null | head -n 1 || true)
[ -n "$deb" ] || { echo "FAIL: no package in $top/build/package (install.debian_package makes it)"; exit 1; }
source "$(dirname "$0")/container.sh"

scratch=$(mktemp -d /tmp/nodefarm-systemd.XXXXXX)
cleanup() { halt_container; rm -rf "$scratch"; }
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
until_true() {  # until_true SECONDS COMMAND...
  local i
  for i in $(seq $(( $1 * 5 ))); do "${@:2}" && return 0; sleep 0.2; done
  return 1
}

boot_container "$scratch"
cp "$deb" "$container_root/root/nodefarmd.deb"
in_container dpkg -i /root/nodefarmd.deb >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log"; fail "dpkg -i"; exit 1; }
in_container getent group nodefarm >/dev/null || fail "the package made no group nodefarm for the experimenters"

# The operator's setup, as the README has it, with stand-ins for what
# needs a network; made after the package, and after long enough for a
# service tried again at once to have set up its sandbox without the
# operator's home.
sleep 12
in_container sh -e -c '
  useradd --create-home --shell /bin/bash benchop
  mkdir -p /etc/ansible /home/benchop/NODEFARM
  cat >/home/benchop/NODEFARM/ansible.yml <<"PLAYBOOK"
# On the control host itself: a program that runs long and leaves a child
# deaf to SIGTERM. No task is tagged nodefarm_stop: the stop step runs none.
- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - name: the experiment
      shell: |
        (trap "" TERM; exec sleep 1201) &
        echo $! >"$HOME/stubborn.pid"
        echo $$ >"$HOME/playbook.pid"
        exec sleep 1200
PLAYBOOK
  cat >/usr/local/bin/ssh <<"STAND_IN"
#!/bin/sh
# A node that takes every push; node1 keeps the connection open after it, as
# ControlMaster auto with ControlPersist does: a master in a session of its
# own that outlives the push, which a playbook would go through.
cat >/dev/null
if [ "$1" = pi@node1 ] && [ ! -e "$HOME/master.pid" ]; then
  setsid sh -c "echo \$\$ >\"$HOME/master.pid\"; exec sleep 1202" </dev/null >/dev/null 2>&1 &
fi
STAND_IN
  chmod 755 /usr/local/bin/ssh
  chown -R benchop:benchop /home/benchop'
# Until the drop directory exists the service is not started; once it is
# there, its first pass (ready, for Type=notify) comes within 15 s.
in_container systemctl is-active --quiet nodefarmd && fail "the service runs without its drop directory"
in_container install -d -o benchop -g benchop -m 755 /home/benchop/NODEFARM/toflash
until_true 15 in_container systemctl is-active --quiet nodefarmd ||
  fail "the service had not passed over its drop directory 15 s after it was made"
[ "$(in_container systemctl is-active nodefarmd.path)" = active ] || fail "nodefarmd.path is not active"

in_container runuser -u benchop -- sh -c 'cat >/home/benchop/NODEFARM/toflash/exp7' <<'DESC'
exp_id: 7
date: 2001-01-01T00:00
time: 0:20
dir: run7
nodes: [alpha@node1, beta@node2]
DESC
alive() { in_container sh -c 'kill -0 "$(cat /home/benchop/$1.pid 2>/dev/null)" 2>/dev/null' sh "$1"; }
until_true 40 alive stubborn || {
  fail "the playbook did not start"; in_container journalctl -u nodefarmd --no-pager | tail -n 20; }
scope_of() { in_container sh -c 'sed -n "s/^0:://p" "/proc/$(cat /home/benchop/$1.pid)/cgroup"' sh "$1"; }
service_procs() {
  in_container sh -c 'find /sys/fs/cgroup/system.slice/nodefarmd.service -name cgroup.procs -exec cat {} +'
}
main_pid() { in_container systemctl show --value -p MainPID nodefarmd; }

scope=$(scope_of playbook)
case "$scope" in
  /system.slice/nodefarm-playbook-*exp_7.scope/playbook-*) ;;
  *) fail "the playbook runs in $scope, not in a scope of its own" ;;
esac
[ "$(scope_of stubborn)" = "$scope" ] || fail "the playbook's child left its cgroup"
case "$(scope_of master)" in
  /system.slice/nodefarm-ssh-connections-*.scope) ;;
  *) fail "the push's warm connection is kept in $(scope_of master), not in a scope of its own" ;;
esac
[ "$(service_procs)" = "$(main_pid)" ] ||
  fail "the service's cgroup holds $(service_procs | tr '\n' ' ')beside the daemon $(main_pid)"
in_container journalctl -u nodefarmd --no-pager -o cat |
  grep -q -F 'each playbook in a systemd scope of its own' || fail "the daemon did not say it uses scopes"
# How commands are kept is said at info: no warning of a start that went well.
if in_container journalctl -u nodefarmd -p warning --no-pager -o cat | grep -F 'each command is kept'; then
  fail "the way commands are kept is said as a warning"
fi

# systemd's own terms: started once the first pass has run, the last pass
# in the status line, the journal's fields for exp7's lines, each line
# once, the metrics beside the records, and doctor content with all of it.
[ "$(in_container systemctl show --value -p Type nodefarmd)" = notify ] || fail "the unit is not Type=notify"
[ "$(in_container systemctl show --value -p WatchdogUSec nodefarmd)" = 5min ] ||
  fail "the watchdog: $(in_container systemctl show --value -p WatchdogUSec nodefarmd)"
status_line() { in_container systemctl status nodefarmd --no-pager 2>&1 | sed -n 's/^ *Status: "\(.*\)"$/\1/p'; }
running_in_status() { status_line | grep -q -E '^last pass [0-9]{2}:[0-9]{2}:[0-9]{2}; 1 running, 0 pending, 0 failing$'; }
until_true 20 running_in_status || fail "systemctl status says: $(status_line)"
in_container journalctl NODEFARM_EXP_ID=7 --no-pager -o json >"$scratch/exp7.json"
python3 - "$scratch/exp7.json" <<'CHECK' || fail "exp7's lines in the journal: $(cat "$scratch/exp7.json" | head -c 3000)"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
by = {}
for e in entries:
    assert e.get("NODEFARM_DESCRIPTION") == "exp7", e
    assert e.get("_SYSTEMD_UNIT") == "nodefarmd.service", e
    by.setdefault(e["MESSAGE"].split(" ")[0], []).append(e)
start = [e for e in entries if e["MESSAGE"].startswith('Starting deployment of "[7]')]
assert len(start) == 1, start
assert start[0]["PRIORITY"] == "5" and start[0]["MESSAGE_ID"] == "4b1f0d6e8a9c4e2fb3d57a1c9e0f6a21", start
checks = [e for e in entries if e["MESSAGE"].startswith("NOW : ")]
assert checks and all(e["PRIORITY"] == "7" for e in checks), checks
CHECK
[ "$(in_container journalctl -u nodefarmd --no-pager -o cat | grep -c -F 'Starting deployment of "[7]')" = 1 ] ||
  fail "the announcement is not in the journal exactly once"
in_container grep -q '^nodefarm_deployments{state="running"} 1$' /var/lib/nodefarmd/nodefarmd.prom ||
  fail "the metrics: $(in_container cat /var/lib/nodefarmd/nodefarmd.prom 2>&1 | head -c 2000)"
doctor=$(in_container nodefarm doctor 2>&1 || true)
echo "$doctor" | grep -q -x 'ok      service manager: ready, watched every 300 s' || fail "doctor: $doctor"
echo "$doctor" | grep -q -E '^ok      metrics: /var/lib/nodefarmd/nodefarmd.prom, written [0-9]+ s ago$' ||
  fail "doctor: $doctor"

# A restart: the playbook goes on, and systemd has nothing to say about it.
before=$(main_pid)
in_container systemctl restart nodefarmd
until_true 10 in_container systemctl is-active --quiet nodefarmd || fail "the service did not restart"
[ "$(main_pid)" != "$before" ] || fail "the daemon was not restarted"
alive playbook || fail "the restart ended the playbook"
alive stubborn || fail "the restart ended the playbook's child"
alive master || fail "the restart ended the warm connection the playbook goes through"
sleep 1
if in_container journalctl --no-pager -o cat | grep -E 'left-over process|remains running after unit stopped'; then
  fail "systemd counts a playbook's process as the service's"
fi
[ "$(service_procs)" = "$(main_pid)" ] || fail "after the restart, the service's cgroup holds more than the daemon"
[ "$(in_container nodefarm status exp7 | sed -n 's/^state: *//p')" = running ] ||
  fail "status after the restart: $(in_container nodefarm status exp7)"

# An upgrade (the same package again) restarts the service; the playbook
# and the records stay.
before=$(main_pid)
in_container dpkg -i /root/nodefarmd.deb >"$scratch/upgrade.log" 2>&1 || { cat "$scratch/upgrade.log"; fail "the upgrade"; }
until_true 10 in_container systemctl is-active --quiet nodefarmd || fail "the service did not come back after the upgrade"
[ "$(main_pid)" != "$before" ] || fail "the upgrade did not restart the daemon"
alive stubborn || fail "the upgrade ended the playbook"
alive master || fail "the upgrade ended the warm connection the playbook goes through"
[ "$(in_container nodefarm status exp7 | sed -n 's/^state: *//p')" = running ] ||
  fail "status after the upgrade: $(in_container nodefarm status exp7)"

# The drop directory gone: the daemon stops with its message and is tried
# again until the directory is back.
before=$(main_pid)
missed() { in_container journalctl -u nodefarmd --no-pager -o cat | grep -c 'Dossier toflash non trouvable' || true; }
missed_before=$(missed)
in_container mv /home/benchop/NODEFARM/toflash /home/benchop/NODEFARM/away
stopped_for_it() { [ "$(missed)" -gt "$missed_before" ]; }
until_true 30 stopped_for_it || fail "the daemon did not stop without its drop directory"
in_container mv /home/benchop/NODEFARM/away /home/benchop/NODEFARM/toflash
back() { in_container systemctl is-active --quiet nodefarmd && [ "$(main_pid)" != "$before" ]; }
until_true 30 back || fail "the service did not come back within 30 s of its drop directory"
[ -z "$(in_container systemctl list-units --failed --no-legend nodefarmd.service)" ] ||
  fail "the service is left failed"

# A daemon that hangs (frozen here) is restarted by the watchdog, and the
# playbook goes on. A shorter watchdog, for the test's sake.
in_container mkdir -p /etc/systemd/system/nodefarmd.service.d
printf '[Service]\nWatchdogSec=10s\n' >"$container_root/etc/systemd/system/nodefarmd.service.d/watchdog.conf"
in_container systemctl daemon-reload
in_container systemctl restart nodefarmd
until_true 20 in_container systemctl is-active --quiet nodefarmd || fail "the service did not restart"
frozen=$(main_pid)
in_container kill -STOP "$frozen"
thawed() { [ "$(main_pid)" != "$frozen" ] && [ "$(main_pid)" != 0 ] && in_container systemctl is-active --quiet nodefarmd; }
began=$(date +%s)
until_true 120 thawed || fail "the frozen daemon was not restarted"
echo "the watchdog restarted the frozen daemon after $(( $(date +%s) - began )) s (WatchdogSec=10s)"
in_container journalctl -u nodefarmd --no-pager -o cat | grep -q 'Watchdog timeout' ||
  fail "systemd did not say its watchdog fired"
alive playbook || fail "the watchdog's restart ended the playbook"
alive stubborn || fail "the watchdog's restart ended the playbook's child"
rm "$container_root/etc/systemd/system/nodefarmd.service.d/watchdog.conf"
in_container systemctl daemon-reload

# A stop from someone who is neither its owner nor the operator is refused
# by the daemon; the owner's, carried out by the daemon inside the unit's
# sandbox, ends all of it, the child deaf to SIGTERM too.
refused=$(in_container runuser -u nobody -- nodefarm stop exp7 2>&1) && fail "nobody's stop: $refused"
echo "$refused" | grep -q -x -F 'nodefarm: nobody may not stop it: only its owner (benchop), the operator account benchop or root may' ||
  fail "nobody's stop said: $refused"
alive playbook || fail "a refused stop ended the playbook"
socket=$(in_container stat -c '%F %a %U' /run/nodefarmd/control 2>&1)
[ "$socket" = "socket 666 root" ] || fail "the control socket is: $socket"
stopped=$(in_container runuser -u benchop -- nodefarm stop exp7 2>&1) || fail "nodefarm stop: $stopped"
echo "$stopped" | grep -q -x 'stopped exp7 (playbook pid [0-9]*)' || fail "nodefarm stop said: $stopped"
# The journal takes each line in its own time: on a loaded machine it may
# come a moment after the stop's answer.
said_stopping() { in_container journalctl -u nodefarmd --no-pager -o cat | grep -q -x 'exp7: stopping it, as benchop asked'; }
until_true 20 said_stopping || fail "the daemon did not say it stopped exp7"
alive playbook && fail "the playbook runs on after nodefarm stop"
alive stubborn && fail "the playbook's child runs on after nodefarm stop"
scopes() { in_container systemctl list-units --all --no-legend 'nodefarm-playbook-*'; }
no_scope() { [ -z "$(scopes)" ]; }
until_true 10 no_scope ||
  fail "the playbook's scope is still there: $(scopes)"
# Its owner is told by the mail server's sendmail, run by the daemon in the
# unit's sandbox: one mail in benchop's mailbox.
mailed() { in_container grep -q -x 'Subject: nodefarm: exp7 was stopped' /var/mail/benchop 2>/dev/null; }
until_true 30 mailed || fail "no mail to benchop: $(in_container nodefarm status exp7 | grep '^notif')"
[ "$(in_container grep -c '^From ' /var/mail/benchop)" = 1 ] || fail "not one mail to benchop"

# The web view: installed, not enabled; started, it answers on loopback as
# an account of its own with exp7 among the deployments, and it reads the
# records only.
[ "$(in_container systemctl is-enabled nodefarm-web 2>/dev/null || true)" = disabled ] ||
  fail "the package enabled nodefarm-web"
in_container systemctl start nodefarm-web ||
  fail "nodefarm-web did not start: $(in_container journalctl -u nodefarm-web --no-pager | tail -n 10)"
page=$(in_container python3 -c 'import urllib.request
print(urllib.request.urlopen("http://127.0.0.1:8470/deployments", timeout=30).read().decode())' 2>&1 || true)
echo "$page" | grep -q -F '<a href="/deployment/exp7">exp7</a>' ||
  fail "nodefarm-web's deployments page: $(echo "$page" | head -c 1500)"
web_user=$(in_container ps -o user= -p "$(in_container systemctl show --value -p MainPID nodefarm-web)")
[ -n "$web_user" ] && [ "$web_user" != root ] || fail "nodefarm-web runs as ${web_user:-nobody known}"
in_container systemctl stop nodefarm-web

# The service's own stop, within its timeout.
start=$(date +%s)
in_container systemctl stop nodefarmd
[ $(( $(date +%s) - start )) -le 30 ] || fail "systemctl stop took more than 30 s"
in_container systemctl is-active --quiet nodefarmd && fail "the service still runs after its stop"

# A purge leaves nothing: the state directory goes, and says so.
in_container dpkg --purge nodefarmd >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "dpkg --purge"; }
grep -q -x 'nodefarmd: removed /var/lib/nodefarmd (the deployments'"'"' records and logs)' "$scratch/purge.log" ||
  fail "the purge did not say what it removed: $(cat "$scratch/purge.log")"
left=$(in_container find / -xdev \( -path /proc -o -path /sys -o -path /home/benchop -o -path /root \
  -o -path /var/log/journal -o -path /tmp \) -prune -o -name '*nodefarm*' -print)
[ -z "$left" ] || fail "left after the purge: $left"

if [ "$failed" != 0 ] || [ -n "${NODEFARM_TEST_VERBOSE:-}" ]; then
  echo "--- the service's journal"; in_container journalctl -u nodefarmd --no-pager -o cat | tail -n 40
  echo "--- the whole journal"; in_container journalctl --no-pager -o short-monotonic | grep -v -E "systemd\[1\]: (Start|Stop|Reach|Finish|Listen|Mount|Set)" | tail -n 60
  echo "--- the mail server's log and queue"
  in_container sh -c 'tail -n 20 /var/log/exim4/mainlog /var/log/exim4/paniclog; exim4 -bp' 2>&1 || true
  in_container sh -c "head -n 50 /var/lib/nodefarmd/records/*"
  exit 1
fi
echo ok
