"""Load on a running `nodefarm web`: CLIENTS side by side, each asking for
PATH (its own connection, one request after another) for SECONDS, while one
more client sends its request's header a byte a second. Prints pages per
second, each client's slowest page, whether the slow client was cut off
within the view's time per request, and the view's resident memory before,
at its peak and after. Sets no target.

Usage: web_load.py URL-BASE PID [CLIENTS] [SECONDS] [PATH]"""
import socket
import sys
import threading
import time
import urllib.request

base, pid = sys.argv[1], int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 200
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
path = sys.argv[5] if len(sys.argv) > 5 else "/deployments"


def memory():
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]


def client(slowest, pages, failures, stop):
    worst = 0.0
    while time.monotonic() < stop:
        began = time.monotonic()
        try:
            with urllib.request.urlopen(base + path, timeout=60) as answer:
                answer.read()
            pages.append(1)
        except Exception as error:  # noqa: BLE001 - every failure counts
            failures.append(repr(error))
        worst = max(worst, time.monotonic() - began)
    slowest.append(worst)


def slow_client(result):
    host, port = base.split("//")[1].split(":")
    sock = socket.create_connection((host, int(port.strip("/"))))
    header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200 + b"\r\n\r\n"
    began = time.monotonic()
    try:
        for byte in header:
            sock.send(bytes([byte]))
            time.sleep(1)
        result.append(("answered", time.monotonic() - began))
    except OSError:
        result.append(("cut off", time.monotonic() - began))


before = memory()
stop = time.monotonic() + seconds
slowest, pages, failures, slow = [], [], [], []
threading.Thread(target=slow_client, args=(slow,), daemon=True).start()
threads = [threading.Thread(target=client, args=(slowest, pages, failures, stop))
           for _ in range(clients)]
began = time.monotonic()
for thread in threads:
    thread.start()
peak = before
while any(thread.is_alive() for thread in threads):
    peak = memory()
    time.sleep(0.2)
elapsed = time.monotonic() - began
time.sleep(2)
after = memory()
print(f"{clients} clients for {seconds:.0f} s on {path}: {len(pages)} pages, "
      f"{len(pages) / elapsed:.0f} pages/s, {len(failures)} failed")
slowest.sort()
print(f"slowest page per client: median {slowest[len(slowest) // 2]:.2f} s, "
      f"worst {slowest[-1]:.2f} s")
for failure in sorted(set(failures))[:5]:
    print("  failure:", failure)
deadline = time.monotonic() + 60
while not slow and time.monotonic() < deadline:
    time.sleep(0.5)
print("the client sending a byte a second:", slow[0] if slow else "still going after 60 s")
print(f"resident memory: before {before[0]}, peak {peak[1]}, after {after[0]}")
