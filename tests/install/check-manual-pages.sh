#!/bin/sh
# Every manual page renders, and without a single warning.
# Usage: check-manual-pages.sh MAN-DIR
set -eu
command -v man >/dev/null || { echo "skipped: no man"; exit 77; }
status=0
for page in "$1"/*.[0-9]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || status=1
  if [ -n "$warnings" ]; then echo "$page:"; echo "$warnings"; status=1; fi
done
exit "$status"
