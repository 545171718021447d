"""Prints the body of the answer to a GET of argv[1], whatever its status."""
import sys
import urllib.error
import urllib.request

try:
    with urllib.request.urlopen(sys.argv[1], timeout=30) as answer:
        sys.stdout.buffer.write(answer.read())
except urllib.error.HTTPError as refused:
    sys.stdout.buffer.write(refused.read())
