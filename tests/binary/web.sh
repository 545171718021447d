#!/bin/bash
# The real `nodefarm web`, as an account of no privilege, over a testbed's
# state (tests/web/state.sh) inside private namespaces, loaded in headless
# Chromium: each page's DOM shows every booking bar with its title, each
# node's result, the log cut with its head and tail, and the very answer
# `nodefarm when` prints; every hostile text (a title, a node, a log line, a
# roster host, a drain reason) is text, no script of it runs and the
# browser reports no breach of the page's policy. Each /api/ path is the
# command's --json byte for byte. Screenshots are kept in SHOTS.
# Usage: web.sh NODEFARM SHOTS
set -euo pipefail
source "$(dirname "$0")/namespace.sh"
here=$(cd "$(dirname "$0")" && pwd)

browser() {
  for name in chromium chromium-browser google-chrome; do
    command -v "$name" && return 0
  done
  return 1
}

if [ "${1:-}" = --inside ]; then
  scratch=$2 companion=$3 shots=$4 chromium=$5
  prepare_tree
  ip link set lo up
  source "$here/../web/state.sh"
  make_web_state
  chmod 755 "$scratch"
  # The account the view runs as has a home of its own for Ansible's
  # temporary files, as the unit gives it.
  mkdir -m 777 "$scratch/home"
  as_viewer() { runuser -u nobody -- env HOME="$scratch/home" "$@"; }

  status=0
  "$companion" web --listen 127.0.0.1:0 >/dev/null 2>"$scratch/root-err" || status=$?
  [ "$status" = 1 ] && grep -q 'web does not run as root' "$scratch/root-err" ||
    note "as root, web did not refuse: $status $(cat "$scratch/root-err")"

  # setpriv, not runuser: the test's SIGTERM reaches the view itself.
  HOME="$scratch/home" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$companion" web --listen 127.0.0.1:8470 >"$scratch/web-out" 2>"$scratch/web-err" &
  web=$!
  until_true 20 grep -q 'serving http://127.0.0.1:8470/' "$scratch/web-out" || note "no serving line"
  base=http://127.0.0.1:8470
  # A client that dribbles one request past the 30 s a request may take,
  # never silent for 10 s: the view shuts it (how long it held on is kept).
  /usr/bin/python3 -c '
import socket, time
s = socket.create_connection(("127.0.0.1", 8470))
s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8470\r\n")
began = time.time()
s.settimeout(2)
while time.time() - began < 60:
    try:
        if s.recv(4096) == b"":
            break
    except socket.timeout:
        pass
    except OSError:
        break
    try:
        s.send(b"X")
    except OSError:
        break
print(int(time.time() - began))' >"$scratch/dribbled" 2>&1 &
  dribbler=$!
  fetch() { /usr/bin/python3 "$here/../web/fetch.py" "$base$1"; }
  fetch_status() { /usr/bin/python3 "$here/../web/fetch.py" "$base$1" "$scratch/code"; }

  # Each /api/ path is the command's --json; a field that counts seconds
  # may move between the two, so each is asked up to three times.
  same_as_command() {  # same_as_command PATH COMMAND...
    local path=$1 try
    shift
    for try in 1 2 3; do
      fetch "$path" >"$scratch/api" || true
      as_viewer "$companion" "$@" >"$scratch/cmd" 2>/dev/null || true
      cmp -s "$scratch/api" "$scratch/cmd" && return 0
      sleep 1
    done
    note "$path differs from nodefarm $*: $(diff "$scratch/cmd" "$scratch/api" | head -n 6)"
  }
  same_as_command /api/nodes nodes --json
  # The calendar to subscribe to, everyone's or one account's: the
  # command's but for when it was read (DTSTAMP to the second, SEQUENCE the
  # minute of the reading), which a kept page and a loaded machine move.
  same_calendar() {  # same_calendar PATH COMMAND...
    local path=$1 try
    shift
    for try in 1 2 3; do
      fetch "$path" | grep -v -e '^DTSTAMP:' -e '^SEQUENCE:' >"$scratch/api" || true
      as_viewer "$companion" "$@" 2>/dev/null | grep -v -e '^DTSTAMP:' -e '^SEQUENCE:' >"$scratch/cmd" || true
      grep -q '^BEGIN:VCALENDAR' "$scratch/api" && cmp -s "$scratch/api" "$scratch/cmd" && return 0
      sleep 1
    done
    note "$path differs from nodefarm $*: $(diff "$scratch/cmd" "$scratch/api" | head -n 6)"
  }
  same_calendar /calendar.ics nodes --ics
  same_calendar "/calendar.ics?owner=root" nodes --ics --owner root
  same_as_command "/api/nodes?hours=48&nodes=node1+node4" nodes --json --hours 48 node1 node4
  same_as_command /api/queue queue --json
  same_as_command /api/status status --json
  same_as_command /api/status/exp2 status --json exp2
  same_as_command "/api/status?owner=bob" status --json --owner bob
  since=$(date -d '-2 hours' +%Y-%m-%dT%H:%M)
  same_as_command "/api/status?since=$since" status --json --since "$since"
  # The deployments page narrowed as status is: bob's only.
  fetch "/deployments?owner=bob" >"$scratch/bobs"
  grep -q -F '>exp2</a>' "$scratch/bobs" && ! grep -q -F '>exp1</a>' "$scratch/bobs" ||
    note "/deployments?owner=bob: $(grep -o '<a href="/deployment/[^"]*"' "$scratch/bobs" | tr '\n' ' ')"
  same_as_command /api/results/exp1 results --json exp1
  same_as_command "/api/when?nodes=node1,node2&time=1:00" when --json --time 1:00 node1 node2
  same_as_command "/api/when?like=exp5" when --json --nodes-of "$drop/exp5"
  # Usage over a window that ended: nothing in it moves while it is read.
  until=$(date -d '-1 minute' +%Y-%m-%dT%H:%M)
  same_as_command "/api/usage?since=2020-01-01T00:00&until=$until" usage --json --since 2020-01-01T00:00 --until "$until"
  same_as_command "/api/usage?since=2020-01-01T00:00&until=$until&by=node" usage --json --since 2020-01-01T00:00 --until "$until" --by node
  # A name nothing is known of: the command's very output still, and a 404.
  for path in /api/status/nothing /api/results/nothing; do
    fetch_status "$path" >"$scratch/api"
    [ "$(head -n 1 "$scratch/code")" = 404 ] || note "$path answered $(cat "$scratch/code")"
  done
  same_as_command /api/status/nothing status --json nothing
  same_as_command /api/results/nothing results --json nothing
  same_as_command "/api/nodes?from=yesterday" nodes --json --from yesterday
  fetch_status "/api/when?time=x" >/dev/null
  [ "$(head -n 1 "$scratch/code")" = 400 ] || note "a refused question answered $(cat "$scratch/code")"

  # What each kind of answer is, and that each, refusals too, forbids
  # what the page's policy forbids: PATH|STATUS|TEXT IN ITS BODY. A chart
  # of more than 14 days is refused; `like` names only a listed
  # description, never a path (a file there is not read).
  printf 'exp_id: 99\ndate: 2030-01-01T00:00\ntime: 1:00\ndir: d\nnodes: [x@planted]\n' \
    >"$drop/../outside"
  for asked in "/|200|<form" "/api/queue|200|" "/?hours=336|200|value=\"336\"" \
    "/?hours=337|400|at most 14 days" "/?hours=8064|400|at most 14 days" \
    "/?days=15|400|at most 14 days" "/when?like=../outside|400|no description" \
    "/when?like=exp5|200|" "/usage?by=node|200|<table class=\"usage\">" "/usage?by=shelf|400|" \
    "/nothing|404|"; do
    IFS='|' read -r path expected text <<<"$asked"
    fetch_status "$path" >"$scratch/answer"
    [ "$(sed -n 1p "$scratch/code")" = "$expected" ] || note "$path answered $(sed -n 1p "$scratch/code"), not $expected"
    [ -z "$text" ] || grep -q -F -- "$text" "$scratch/answer" || note "$path: no '$text' in $(head -c 300 "$scratch/answer")"
    case "$(sed -n 3p "$scratch/code")" in
      "default-src 'none'; script-src 'self'; "*"frame-ancestors 'none'"*) ;;
      *) note "$path: its policy is '$(sed -n 3p "$scratch/code")'" ;;
    esac
  done
  fetch "/when?like=../outside" | grep -q planted && note "like=../outside read the planted file"
  # A page given again for a moment is the page of the same question:
  # asked at once after /, the 48 hours' page is its own.
  fetch / >/dev/null
  fetch "/?hours=48" >"$scratch/hours48"
  grep -q -F 'value="48"' "$scratch/hours48" || note "/?hours=48 was given the page of /"

  # A page of another site that rebinds its name to this address, or sends
  # a request from its own origin, is refused; the view's own names are not.
  asked_with() {  # asked_with HEADER VALUE: the status of / asked with it
    /usr/bin/python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", 8470, timeout=30)
c.putrequest("GET", "/api/queue", skip_host=True)
c.putheader(sys.argv[1], sys.argv[2])
if sys.argv[1] != "Host":
    c.putheader("Host", "127.0.0.1:8470")
c.endheaders()
print(c.getresponse().status)' "$1" "$2"
  }
  for asked in "Host|evil.example:8470|421" "Host|localhost:8470|200" "Host|127.0.0.1:8470|200" \
    "Origin|http://evil.example|403" "Origin|http://127.0.0.1:8470|200"; do
    IFS='|' read -r header value expected <<<"$asked"
    got=$(asked_with "$header" "$value" 2>&1)
    [ "$got" = "$expected" ] || note "asked with $header: $value: $got, not $expected"
  done



  # A result file that results lists opens as plain text, named; one it
  # does not list is not opened, whatever the path.
  fetch_status "/result?name=exp1&node=node1&file=run/out.csv" >"$scratch/result"
  [ "$(cat "$scratch/result")" = "$(printf 'a,b\n1,2')" ] &&
    [ "$(sed -n 2p "$scratch/code")" = 'inline; filename="out.csv"' ] ||
    note "the result file: $(cat "$scratch/code" "$scratch/result")"
  for file in ../../../../../etc/passwd run/../run/out.csv run; do
    fetch_status "/result?name=exp1&node=node1&file=$file" >/dev/null
    [ "$(head -n 1 "$scratch/code")" = 404 ] || note "result file $file answered $(cat "$scratch/code")"
  done

  # Each page in the browser: its DOM, a screenshot, and what it said.
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --enable-logging=stderr --v=0
    --window-size=1280,1000 --virtual-time-budget=3000)
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  load() {  # load NAME PATH: $scratch/NAME.html, $shots/NAME.png
    "$chromium" "${flags[@]}" --user-data-dir="$scratch/profile-$1" --dump-dom "$base$2" \
      >"$scratch/$1.html" 2>>"$scratch/browser-err" || note "chromium could not load $2"
    "$chromium" "${flags[@]}" --user-data-dir="$scratch/profile-$1" --screenshot="$shots/$1.png" \
      "$base$2" >/dev/null 2>>"$scratch/browser-err" || note "no screenshot of $2"
  }
  load testbed "/"
  load deployments /deployments
  load exp1 /deployment/exp1
  load exp2 /deployment/exp2
  # when's answer says how far away the start is: asked just before and just
  # after, the page's must be one of the two.
  answer_before=$(as_viewer "$companion" when --time 1:00 node1 node2)
  load when "/when?nodes=node1,node2&time=1:00"
  answer_after=$(as_viewer "$companion" when --time 1:00 node1 node2)

  has() {  # has NAME TEXT...: each TEXT is in the page's DOM
    local page=$1 text
    shift
    for text in "$@"; do
      grep -q -F -- "$text" "$scratch/$page.html" || note "$page lacks: $text"
    done
  }
  # Every bar of the page's window (the last 3 hours and the next 9), each
  # with its title: the bookings as nodes gives them, and the past, exp1
  # ended well on two nodes and exp2 failed on three; the drained node and
  # the node that did not answer marked, now marked.
  window="from=$(date -d "@$(( now / 3600 * 3600 - 3 * 3600 ))" +%Y-%m-%dT%H:%M)&hours=12"
  bars=$(grep -o '<g class="bar [^"]*"[^>]*><title>' "$scratch/testbed.html" | wc -l)
  [ "$bars" = "$(( $(fetch "/api/nodes?$window" | wc -l) + 5 ))" ] ||
    note "the chart has $bars bars with a title, not one per booking and past deployment: $(fetch "/api/nodes?$window")"
  has testbed 'class="bar ended-ok"' '<title>exp1 (exp_id 1) on node2, alice, ended ok, ' \
    'class="bar failed"' '<title>exp2 (exp_id 2) on node3, bob, failed, ' \
    '<text class="time end"' '<span class="key failed">failed</span>'
  has testbed '<title>exp5 (exp_id 5) on node1, root, pending,' \
    '<title>exp2.retry1 (exp_id 2) on node3, bob, running,' \
    'class="bar pending unreachable"' 'did not answer its check before the start: ssh: connect to host node2' \
    '<g class="row drained"><title>node4 (out of service)</title>' \
    'node4 out of service: &lt;/svg&gt;&lt;img src=x onerror=alert(1)&gt; (marked by root)' \
    '<g class="now"><title>now, ' '<title>"&gt;&lt;img/src=x/onerror=document.title=1&gt;</title>'
  has deployments "<td>&lt;script&gt;document.title='pwned'&lt;/script&gt;</td>" \
    '<td>running</td><td>bob</td>' '<td>2 of 2</td><td class="result ok">ok</td>' \
    '<td class="result failed">failed: push to node3 (exit 255), playbook (exit 2)'
  has exp1 '<td>node1</td><td class="result ok">ok</td><td class="result ok">ok</td>' \
    '<td>node1</td><td><a href="/result?name=exp1&amp;node=node1&amp;file=run%2Fout.csv">run/out.csv</a></td><td>8</td>' '<td>node2</td><td colspan="3">nothing returned</td>' \
    'PLAY [exp_1] first line' 'PLAY RECAP last line' '… 223 of its 303 lines are not shown here' \
    '&lt;/svg&gt;&lt;script&gt;document.body.dataset.pwned=1&lt;/script&gt; javascript:alert(1)'
  has exp2 '<td>node3</td><td class="result failed">failed (exit 255)</td>' \
    '<td>node1</td><td class="result ok">ok</td><td class="result failed">failed</td>' \
    '<td>"&gt;&lt;img/src=x/onerror=document.title=1&gt;</td>'
  grep -q -F -e "<output>$answer_before</output>" -e "<output>$answer_after</output>" \
    "$scratch/when.html" || note "when's answer is not $answer_before: $(grep -o '<output>.*</output>' "$scratch/when.html")"

  # What someone types into a form stays, focused, through the page's
  # refreshes (one page: every page's refresh is the one script's).
  typing=$(/usr/bin/python3 "$here/../web/keeps_typing.py" "$chromium" "$base/when" nodes \
    "node1,node3" 2>&1) || note "typing into /when: $typing"

  # Nothing hostile became an element or ran; the browser saw no breach.
  for page in testbed deployments exp1 exp2 when; do
    grep -q -E '<img|<script>|data-pwned' "$scratch/$page.html" &&
      note "$page holds an element of a hostile text: $(grep -o -E '.{0,40}(<img|<script>).{0,40}' "$scratch/$page.html" | head -n 3)"
    grep -q -E '<title>[^<]*(pwned|^1)</title>' "$scratch/$page.html" && note "$page's title was changed by a script"
    [ "$(grep -c '<script' "$scratch/$page.html")" = 1 ] || note "$page has a script beside its own"
  done
  grep -q 'Content Security Policy' "$scratch/browser-err" &&
    note "the browser refused something: $(grep 'Content Security Policy' "$scratch/browser-err" | head -n 3)"
  wait "$dribbler" || true
  [ "$(cat "$scratch/dribbled")" -lt 45 ] 2>/dev/null ||
    note "a request dribbled past its time was not shut: held on $(cat "$scratch/dribbled") s"

  # 300 slow clients, each sending its request a byte at a time, hold more
  # places than the view has: plain requests are answered all the same.
  answered=$(/usr/bin/python3 -c '
import http.client, socket, threading, time
slow = []
for _ in range(300):
    s = socket.create_connection(("127.0.0.1", 8470))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8470\r\n")
    slow.append(s)
done = threading.Event()
def dribble():
    while not done.wait(2):
        for s in slow:
            try:
                s.send(b"X")
            except OSError:
                pass
threading.Thread(target=dribble, daemon=True).start()
answered = 0
for _ in range(10):
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8470, timeout=8)
        c.request("GET", "/api/queue")
        answered += c.getresponse().status == 200
        c.close()
    except OSError:
        pass
done.set()
print(answered)' 2>&1)
  [ "$answered" = 10 ] || note "with 300 slow clients, $answered of 10 plain requests were answered"
  kill "$web"
  wait "$web" || note "web did not end well on SIGTERM"
  grep -q 'refused what a page held' "$scratch/web-err" && note "a policy report: $(cat "$scratch/web-err")"
  exit 0
fi

chromium=$(browser) || { echo "skipped: no chromium on the search path"; exit 77; }
mkdir -p "$2"
run_and_report "$0" "$1" "$(cd "$2" && pwd)" "$chromium"
