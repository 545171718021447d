"""Load on a running server with ab (apache2-utils): CLIENTS side by side,
each asking for PATH one request after another for SECONDS, while one more
client sends its request's header a byte a second. Prints pages per
second, the median, 99th percentile and slowest answer, the failures, the
server's resident memory before, at its peak (its peak is reset first) and
after, and whether the slow client was cut off. Sets no target.

Usage: web_load.py URL PID [CLIENTS] [SECONDS] [--no-slow]"""
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

url, pid = sys.argv[1], int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 200
seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
slow_too = "--no-slow" not in sys.argv


def memory():
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]


def slow_client(result):
    parsed = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parsed.hostname, parsed.port))
    header = (f"GET / HTTP/1.1\r\nHost: {parsed.netloc}\r\nX-Slow: " + "a" * 200
              + "\r\n\r\n").encode()
    began = time.monotonic()
    try:
        for byte in header:
            sock.send(bytes([byte]))
            time.sleep(1)
        result.append(("answered", round(time.monotonic() - began)))
    except OSError:
        result.append(("cut off", round(time.monotonic() - began)))


slow = []
if slow_too:
    threading.Thread(target=slow_client, args=(slow,), daemon=True).start()
before = memory()
with open(f"/proc/{pid}/clear_refs", "w") as clear:
    clear.write("5")  # the peak resident size starts again from now
ran = subprocess.run(["ab", "-q", "-s", "60", "-c", str(clients), "-t", str(seconds),
                      "-n", "10000000", url], capture_output=True, text=True)
peak = memory()[1]
time.sleep(2)
after = memory()[0]
out = ran.stdout


def field(pattern):
    found = re.search(pattern, out, re.M)
    return found.group(1) if found else "?"


failed = field(r"^Failed requests:\s+(\d+)")
kinds = field(r"^\s+\((Connect: .*)\)")
pages = field(r"^Complete requests:\s+(\d+)")
rate = field(r"^Requests per second:\s+([\d.]+)")
median, p99, slowest = (field(r"^\s+%s%%\s+(\d+)" % share) for share in (50, 99, 100))
path = urllib.parse.urlsplit(url).path
moved = "" if failed in ("0", "?") else f" ({kinds}; a length that moves is a page that changed)"
print(f"{clients} clients for {seconds} s on {path}: {pages} pages, {rate} pages/s, "
      f"{failed} failed{moved}")
print(f"answered within: median {median} ms, 99% {p99} ms, slowest {slowest} ms")
print(f"resident memory: before {before[0]}, peak {peak}, after {after}")
if ran.returncode != 0:
    print("ab:", ran.stderr.strip()[-300:])
if slow_too:
    deadline = time.monotonic() + 60
    while not slow and time.monotonic() < deadline:
        time.sleep(0.5)
    print("the client sending a byte a second:", slow[0] if slow else "still going after 60 s")
