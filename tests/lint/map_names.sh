#!/bin/sh
# Every name docs/architecture.md gives in backticks exists: a path or a
# file of the tree is there, and a function, type, constant or room is a
# word of the code (src/, the tests, the scripts or the build). A map that
# names what was renamed or removed misleads the next reader.
# A name with a word in capitals is a pattern (NAME.hpp) and is not looked up.
# Usage: map_names.sh TOP
set -eu
top=$1
exec python3 - "$top" <<'PY'
import os
import re
import sys

top = sys.argv[1]
text = open(os.path.join(top, "docs", "architecture.md"), encoding="utf-8").read()
words = set()
files = set()
for folder in ("src", "tests", "scripts", "bench", "packaging"):
    for root, _, names in os.walk(os.path.join(top, folder)):
        for name in names:
            files.add(name)
            path = os.path.join(root, name)
            try:
                with open(path, encoding="utf-8") as source:
                    words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", source.read()))
            except (UnicodeDecodeError, OSError):
                pass
with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as build:
    words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", build.read()))

missing = []
for name in sorted(set(re.findall(r"`([^`\n]+)`", text))):
    if re.search(r"\b[A-Z]{3,}\b", name.replace("_", " ").replace(".", " ")):
        continue  # a pattern: NAME.hpp, tests/FOLDER/NAME_test.cpp
    if re.fullmatch(r"(src|tests|scripts|bench|packaging|docs|man|debian)/[\w./-]*", name):
        if not os.path.exists(os.path.join(top, name.rstrip("/"))):
            missing.append(name)
    elif re.fullmatch(r"[\w-]+\.(cpp|hpp|sh|py|md)", name):
        if name not in files and not os.path.exists(os.path.join(top, "docs", name)):
            missing.append(name)
    elif re.fullmatch(r"[a-z_][a-z0-9_]*(::[a-z_][a-z0-9_]*)*", name):
        if not all(part in words for part in name.split("::")):
            missing.append(name)
for name in missing:
    print(f"docs/architecture.md names `{name}`, which is nowhere in the tree")
sys.exit(1 if missing else 0)
PY
