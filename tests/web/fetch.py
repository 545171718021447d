"""Prints the body of the answer to a GET of argv[1], whatever its status;
with argv[2], writes the status there too, a second line with its
Content-Disposition and a third with its Content-Security-Policy, if any."""
import sys
import urllib.error
import urllib.request

try:
    with urllib.request.urlopen(sys.argv[1], timeout=30) as answer:
        body, status, headers = answer.read(), answer.status, answer.headers
except urllib.error.HTTPError as refused:
    body, status, headers = refused.read(), refused.code, refused.headers
sys.stdout.buffer.write(body)
if len(sys.argv) > 2:
    with open(sys.argv[2], "w") as out:
        out.write(f"{status}\n{headers.get('Content-Disposition', '')}\n"
                  f"{headers.get('Content-Security-Policy', '')}\n")
