#!/bin/sh
# The layer check must fail on every form of include the compiler accepts
# that points up or into the other program's folder: each is planted in a
# copy of the tree, one at a time. Then the build itself must refuse a core
# file that includes a daemon header, and the daemon a companion header,
# however spelt: a copy of the tree is configured and the planted file
# compiled with its own compile command.
# Usage: planted_layers.sh TOP
set -eu
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
copy_with() {  # FILE LINE...: a copy of the tree, the lines added to src/FILE
  file=$1
  shift
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs"
  cp -R "$top/src" "$work/tree/src"
  cp "$top/docs/architecture.md" "$work/tree/docs/"
  printf '%s\n' "$@" >>"$work/tree/src/$file"
}
plant() {  # LABEL FILE LINE...
  label=$1 file=$2
  shift 2
  copy_with "$file" "$@"
  if "$top/scripts/check-layers" "$work/tree" >"$work/said" 2>&1; then
    echo "FAIL: $label was not caught: $*"
    failed=1
  elif ! grep -q "$(basename "$file")" "$work/said"; then
    echo "FAIL: $label was caught, but not in $file: $(cat "$work/said")"
    failed=1
  fi
}
if ! "$top/scripts/check-layers" "$top" >"$work/said" 2>&1; then
  echo "FAIL: the tree itself does not pass: $(cat "$work/said")"
  exit 1
fi
up='deploy.hpp'  # layer 3, above sys's 0
plant "a quoted include" core/sys.cpp "#include \"$up\""
plant "an angle-bracket include" core/sys.cpp "#include <$up>"
plant "an indented directive" core/sys.cpp "  #include \"$up\""
plant "a spaced directive" core/sys.cpp "# include \"$up\""
plant "a tab after the hash" core/sys.cpp "#	include <$up>"
plant "a dot-slash path" core/sys.cpp "#include <./$up>"
plant "a comment inside the directive" core/sys.cpp "#/* */include \"$up\""
plant "the digraph" core/sys.cpp "%:include \"$up\""
plant "a line continuation" core/sys.cpp '#include \' "\"$up\""
plant "a macro include" core/sys.cpp "#define NODEFARM_PLANTED \"$up\"" '#include NODEFARM_PLANTED'
plant "a daemon header by a relative path" core/sys.cpp '#include "../daemon/schedule.hpp"'
plant "a daemon header through src/" core/sys.cpp '#include <../../src/daemon/daemon_lock.hpp>'
plant "a companion header in the daemon" daemon/schedule.cpp '#include "../companion/lint.hpp"'
plant "the polling loop outside main" daemon/schedule.cpp '#include "polling.hpp"'
plant "a room with no layer" core/sys.cpp '#include "nowhere.hpp"'
# A system header is never a room, in either form.
copy_with core/sys.cpp '#include <sys/stat.h>' '#include <string>' '#include <nlohmann/json.hpp>'
"$top/scripts/check-layers" "$work/tree" >"$work/said" 2>&1 ||
  { echo "FAIL: system headers taken for rooms: $(cat "$work/said")"; failed=1; }

# The build: a planted file compiled as CMake compiles it.
if ! command -v cmake >/dev/null; then
  echo "no cmake: the build's own refusal is not tried"
  exit $failed
fi
rm -rf "$work/tree"
mkdir "$work/tree"
cp -R "$top/src" "$top/CMakeLists.txt" "$top/packaging" "$top/man" "$work/tree/"
mkdir -p "$work/tree/bench" "$work/tree/tests"
cp "$top"/bench/*.cpp "$work/tree/bench/"
if ! cmake -S "$work/tree" -B "$work/build" -DBUILD_TESTING=OFF >"$work/configured" 2>&1; then
  echo "FAIL: the copy does not configure: $(tail -5 "$work/configured")"
  exit 1
fi
compiles() {  # FILE: whether src/FILE compiles with its own command
  command=$(python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        print(entry["command"])' "$work/build/compile_commands.json" "$work/tree/src/$1")
  [ -n "$command" ] || { echo "FAIL: no compile command for $1"; exit 1; }
  (cd "$work/build" && sh -c "$command" >"$work/compiled" 2>&1)
}
refused() {  # LABEL FILE LINE
  printf '%s\n' "$3" >>"$work/tree/src/$2"
  if compiles "$2"; then
    echo "FAIL: the build took $1: $3"
    failed=1
  elif ! grep -q 'included outside' "$work/compiled"; then
    echo "FAIL: $1 failed to compile, but not for its side: $(grep error "$work/compiled" | head -3)"
    failed=1
  fi
  cp "$top/src/$2" "$work/tree/src/$2"
}
compiles core/sys.cpp || { echo "FAIL: the unplanted sys.cpp does not compile"; exit 1; }
refused "a daemon header in a core file" core/sys.cpp '#include "../daemon/schedule.hpp"'
refused "a companion header in a core file" core/sys.cpp '#include "../companion/doctor.hpp"'
refused "a companion header in the daemon" daemon/daemon_lock.cpp '#include "../companion/lint.hpp"'
exit $failed
