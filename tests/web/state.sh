# A testbed's state for the web view, inside the binary tests' namespaces
# (after prepare_tree): a roster, pending descriptions, ended, failed,
# retried and running deployments, a drained node, a node found unreachable
# before its start, results and a long log. Every text a person wrote holds
# something a browser must not run. Sourced; needs $companion and $scratch.
# Sets $now, $hostile_title, $hostile_node, $hostile_log, $hostile_reason.

hostile_title="<script>document.title='pwned'</script>"
hostile_node='"><img/src=x/onerror=document.title=1>'
hostile_log='</svg><script>document.body.dataset.pwned=1</script> javascript:alert(1)'
hostile_reason='</svg><img src=x onerror=alert(1)>'

make_web_state() {
  now=$(date +%s)
  records=/var/lib/nodefarmd/records
  mkdir -p "$records" /etc/ansible
  cat >/etc/ansible/hosts <<EOF
all:
  hosts:
    node1:
    node2:
    node3:
    node4:
    '$hostile_node':
EOF
  stamp() { date -u -d "@$1" +%Y%m%dT%H%M%SZ; }
  # exp1 ended well three hours ago, its title hostile, its log long.
  local t1=$((now - 3 * 3600))
  printf '%s\n' "description: exp1" "exp_id: 1" "title: $hostile_title" "due: $t1" "began: $t1" \
    "sequence: 1" "owner: alice" "node: node1 exit 0" "node: node2 exit 0" "inventory: x written" \
    "playbook pid: 99999999" "playbook process start: 1" "playbook started: $t1" "duration: 3600" \
    "playbook: exit 0" "node result: node1 ok" "node result: node2 ok" "ended: $((t1 + 3000))" \
    >"$records/$(stamp "$t1")-exp_1.record"
  {
    echo "PLAY [exp_1] first line"
    echo "$hostile_log"
    for i in $(seq 1 300); do echo "TASK [step $i] ok"; done
    echo "PLAY RECAP last line"
  } >"$records/$(stamp "$t1")-exp_1.log"
  mkdir -p /home/benchop/NODEFARM/results/exp_1/node1/run
  printf 'a,b\n1,2\n' >/home/benchop/NODEFARM/results/exp_1/node1/run/out.csv
  # exp2 failed an hour ago: node3's push, then the playbook on node1.
  local t2=$((now - 3600))
  printf '%s\n' "description: exp2" "exp_id: 2" "due: $t2" "began: $t2" "sequence: 2" "owner: bob" \
    "node: node1 exit 0" "node: node3 exit 255" "node: $hostile_node exit 0" "inventory: x written" "playbook pid: 99999998" \
    "playbook process start: 1" "playbook started: $t2" "duration: 600" "playbook: exit 2" \
    "node result: node1 failed" "ended: $((t2 + 60))" >"$records/$(stamp "$t2")-exp_2.record"
  : >"$records/$(stamp "$t2")-exp_2.log"
  # Its retry runs now on node3: its playbook is a process of the test's.
  sleep 600 &
  playbook=$!
  local start t3=$((now - 600))
  start=$(awk '{print $22}' "/proc/$playbook/stat")
  printf '%s\n' "description: exp2.retry1" "exp_id: 2" "due: $t3" "began: $t3" "sequence: 3" \
    "owner: bob" "retries: $(stamp "$t2")-exp_2.record" "node: node3 exit 0" "inventory: x written" \
    "playbook pid: $playbook" "playbook process start: $start" "playbook started: $t3" \
    "duration: 7200" >"$records/$(stamp "$t3")-exp_2.record"
  printf 'PLAY [exp_2]\n' >"$records/$(stamp "$t3")-exp_2.log"
  echo 3 >/var/lib/nodefarmd/sequence
  # Pending: exp5 in two hours on node1 and node2; exp6 in a few minutes,
  # whose node2 did not answer its check before the start.
  date_of() { date -d "@$1" +%Y-%m-%dT%H:%M; }
  local t5=$(( (now + 7200) / 60 * 60 )) t6=$(( (now + 240) / 60 * 60 ))
  printf 'exp_id: 5\nname: %s\ndate: %s\ntime: 1:00\ndir: d\nnodes: [pi@node1, pi@node2]\n' \
    "$hostile_title" "$(date_of "$t5")" >"$drop/exp5"
  printf 'exp_id: 6\ndate: %s\ntime: 0:30\ndir: d\nnodes: [pi@node2]\n' "$(date_of "$t6")" >"$drop/exp6"
  printf 'node2\t%s\tssh: connect to host node2 port 22: No route to host\n' "$((t6 - 30))" \
    >/var/lib/nodefarmd/node-checks
  "$companion" drain node4 --reason "$hostile_reason"
  find "$drop" -mindepth 1 -maxdepth 1 -exec touch -h -d '-1 minute' {} +
}
