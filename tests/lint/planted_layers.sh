#!/bin/sh
# The layer check must fail on every form of include the compiler accepts
# that points up: each is planted in a copy of the tree, one at a time.
# Usage: planted_layers.sh TOP
set -eu
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
copy_with() {  # LINE...: a copy of the tree, the lines added to its sys.cpp
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs"
  cp -R "$top/src" "$work/tree/src"
  cp "$top/docs/architecture.md" "$work/tree/docs/"
  printf '%s\n' "$@" >>"$work/tree/src/sys.cpp"
}
plant() {  # LABEL LINE
  copy_with "$2"
  if "$top/scripts/check-layers" "$work/tree" >"$work/said" 2>&1; then
    echo "FAIL: $1 was not caught: $2"
    failed=1
  elif ! grep -q 'sys.cpp' "$work/said"; then
    echo "FAIL: $1 was caught, but not in sys.cpp: $(cat "$work/said")"
    failed=1
  fi
}
if ! "$top/scripts/check-layers" "$top" >"$work/said" 2>&1; then
  echo "FAIL: the tree itself does not pass: $(cat "$work/said")"
  exit 1
fi
plant "a quoted include" '#include "deploy.hpp"'
plant "an angle-bracket include" '#include <deploy.hpp>'
plant "an indented directive" '  #include "deploy.hpp"'
plant "a spaced directive" '# include "deploy.hpp"'
plant "a tab after the hash" "#	include <deploy.hpp>"
plant "the polling loop outside main" '#include "polling.hpp"'
plant "a room with no layer" '#include "nowhere.hpp"'
# A system header is never a room, in either form.
copy_with '#include <sys/stat.h>' '#include <string>' '#include <gtest/gtest.h>'
"$top/scripts/check-layers" "$work/tree" >"$work/said" 2>&1 ||
  { echo "FAIL: system headers taken for rooms: $(cat "$work/said")"; failed=1; }
exit $failed
