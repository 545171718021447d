#!/bin/bash
# The daemon struck at one instant of a deployment, a row each: killed
# outright (SIGKILL) at a stage, or one write failing with EIO or ENOSPC, by
# a library preloaded into it (tests/shims/fault.cpp); then a daemon started
# again as an operator would. Whatever the instant, once the deployment is
# over: its description is started and was deployed at most once, exactly
# one deployment of it tells its end, its owner got at most one end notice
# (exactly one where the notice's own sender was not the one struck), no
# process of it is left, and no draft or empty record lies about.
# Usage: faults.sh NODEFARMD NODEFARM STAND-INS-DIR FAULT-SHIM
set -euo pipefail
source "$(dirname "$0")/namespace.sh"

# NAME|PATH TEXT|WHICH CALL|HOW|KEY: what each row strikes. NAME is the
# description's; %s in the path text is replaced with it.
rows=(
  "record|.record.part|1|kill"
  "record-full|.record.part|1|enospc"
  "compile|/compile-%s-0|1|kill"
  "push|/push-%s-1|1|kill"
  "inventory|.exp_%i.hosts.|1|kill"
  "inventory-eio|.exp_%i.hosts.|1|eio"
  "waiter|/playbook-|1|kill"
  "rename|%s.started|1|kill"
  "metrics|.nodefarmd.prom.new|1|kill"
  "notice|/mail|1|kill"
)

if [ "${1:-}" = --inside ]; then
  scratch=$2 bin=$3 companion=$4 stand_ins=$5 shim=$6
  prepare_tree
  useradd -M -s /bin/sh alice
  mail="$ns/mail"
  mkdir "$mail" "$ns/upper-sbin" "$ns/work-sbin"
  mount -t overlay nodefarm-test-sbin -o "lowerdir=/usr/sbin,upperdir=$ns/upper-sbin,workdir=$ns/work-sbin" /usr/sbin
  printf '#!/bin/sh\ncat >"%s/$(date +%%s%%N)"\n' "$mail" >/usr/sbin/sendmail
  chmod 755 /usr/sbin/sendmail
  records=/var/lib/nodefarmd/records
  export NODEFARM_TEST_PLAYBOOK_SECONDS=2
  id=70
  for row in "${rows[@]}"; do
    IFS='|' read -r name text at how <<<"$row"
    id=$((id + 1))
    text=${text//%s/$name}
    text=${text//%i/$id}
    # Two nodes, so that a push stage has a second push to strike; arm, so
    # that there is a compile.
    printf 'exp_id: %s\ndate: 2001-01-01T00:00\ntime: 0:01\narch: arm\ndir: d%s\nfile: f.c\nnodes: [a@nodeA, b@nodeB]\n' \
      "$id" "$id" >"$drop/$name"
    chown alice "$drop/$name"
    age_descriptions
    # Struck, in the first daemon.
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$shim" \
      NODEFARM_FAULT_PATH="$text" NODEFARM_FAULT_AT="$at" NODEFARM_FAULT="$how" \
      NODEFARM_FAULT_MARK="$ns/struck-$name" PATH="$stand_ins:$PATH" "$bin" \
      >"$scratch/out-$name" 2>"$scratch/err-$name" &
    daemon=$!
    until_true 40 test -e "$ns/struck-$name" || note "$name: the fault never came"
    if [ "$how" = kill ] && [ "$name" != waiter ] && [ "$name" != notice ]; then
      until_true 10 eval '! kill -0 $daemon 2>/dev/null' || note "$name: the daemon was not killed"
    else
      # A failed write, or a helper killed: the daemon goes on, and is
      # stopped as an operator stops it once the deployment is over.
      sleep 4
      kill "$daemon" 2>/dev/null || true
    fi
    wait "$daemon" 2>/dev/null || true
    # The next daemon, as an operator starts it again.
    PATH="$stand_ins:$PATH" "$bin" >>"$scratch/out-$name" 2>>"$scratch/err-again-$name" &
    daemon=$!
    over() {
      [ -e "$drop/$1.started" ] && [ ! -e "$drop/$1" ] &&
        "$companion" status --json "$1" 2>/dev/null | grep -q '"state":"ended"'
    }
    until_true 40 over "$name" || note "$name: not over: $("$companion" status "$name" 2>&1 | head -n 3)"
    sleep 3  # passes and serves enough to deploy or tell anything twice
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true

    # Deployed at most once; one deployment of it tells its end.
    ran=$(cat "$ns"/records/*-ansible-playbook.args 2>/dev/null | tr '\0' '\n' | grep -c "^servernames=exp_$id " || true)
    [ "$ran" -le 1 ] || note "$name: its playbook ran $ran times"
    rows_of=$("$companion" status --json "$name" | grep -o "\"description\":\"$name\"" | wc -l)
    [ "$rows_of" = 1 ] || note "$name: status shows $rows_of deployments: $("$companion" status "$name" 2>&1)"
    mails=$(cat "$mail"/* 2>/dev/null | grep -c -E "^Subject: nodefarm: $name (ended|failed|was stopped)" || true)
    if [ "$name" = notice ]; then
      [ "$mails" -le 1 ] || note "$name: $mails end mails"
      grep -q 'may not have gone out' "$scratch/err-$name" ||
        note "$name: no word of the notice that may not have gone out (struck: $(cat "$ns/struck-$name")): $(cat "$scratch/err-$name" "$scratch/err-again-$name" | grep -v 'Session terminated\|^Terminated' | head -c 1500)"
    else
      [ "$mails" = 1 ] || note "$name: $mails end mails"
    fi
    [ "$(running 'sleep 2')" = 0 ] || note "$name: its playbook is left running"
    # Nothing half-made left.
    left=$(find "$records" /etc/ansible -maxdepth 1 \( -name '*.part' -o -name '.exp_*.hosts.*' -o -empty -name '*.record' \) 2>/dev/null)
    [ -z "$left" ] || note "$name: left: $left"
    "$companion" status "$name" >"$scratch/status-$name" 2>&1 || true
  done
  exit 0
fi

bin=$1 companion=$2 stand_ins=$3 shim=$4
run_and_report "$0" "$bin" "$companion" "$stand_ins" "$shim"
