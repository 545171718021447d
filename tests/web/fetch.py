"""Prints the body of the answer to a GET of argv[1], whatever its status;
with argv[2], writes the status there too."""
import sys
import urllib.error
import urllib.request

try:
    with urllib.request.urlopen(sys.argv[1], timeout=30) as answer:
        body, status = answer.read(), answer.status
except urllib.error.HTTPError as refused:
    body, status = refused.read(), refused.code
sys.stdout.buffer.write(body)
if len(sys.argv) > 2:
    with open(sys.argv[2], "w") as out:
        out.write(f"{status}\n")
