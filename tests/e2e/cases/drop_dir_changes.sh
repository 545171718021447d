#!/bin/bash
# A description removed between two passes is simply gone; the drop
# directory removed while the daemon runs stops it with status 1 and the
# drop directory's report.
source "$TESTBED_LIB"

for name in keep gone; do
  describe $name <<'DESC'
exp_id: 9
date: 2999-01-01T00:00
time: 0:00
dir: d
DESC
done
start_daemon
check "no first pass" wait_until 20 passes_at_least 2
rm "$drop/gone"
check "no second pass" wait_until 20 passes_at_least 3
check "more than one time check in the second pass" [ "$(passes)" = 3 ]
# Only the one line at start that says how commands are kept.
check "a complaint about the removed description" [ "$(grep -c -v -e '^nodefarmd: each command is kept' -e '^nodefarmd: no /usr/sbin/sendmail: ' "$err")" = 0 ]

rm -rf "$drop"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
check "exit status $status, not 1" [ "$status" = 1 ]
check "the report" [ "$(grep -v -e '^nodefarmd: each command is kept' -e '^nodefarmd: no /usr/sbin/sendmail: ' "$err")" = "Dossier toflash non trouvable: No such file or directory
see: nodefarm doctor" ]
echo ok
