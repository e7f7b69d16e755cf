#!/bin/sh
# Fails when the modules under src/ include each other in a loop, when core
# includes another module, or when a module includes lib or bridge (only
# lib and bridge themselves, and main.cpp, may). Reads the `#include "mod/..."`
# lines; prints the offending loop or lines.
# Usage: module_graph.sh [SRC_DIR]
src=${1:-$(dirname "$0")/../src}
cd "$src" || exit 2
fail=0
edges=$(for dir in */; do
  mod=${dir%/}
  grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[A-Za-z0-9_]+/' "$mod" |
    sed -E 's/.*"([A-Za-z0-9_]+)\/$/\1/' | sort -u |
    while read -r dep; do
      [ -d "$dep" ] && [ "$dep" != "$mod" ] && echo "$mod $dep"
    done
done)
bad=$(printf '%s\n' "$edges" | awk '$1 == "core" || (($2 == "lib" || $2 == "bridge") && $1 != "lib" && $1 != "bridge")')
if [ -n "$bad" ]; then
  echo "includes against the layers (module included):"
  printf '%s\n' "$bad"
  fail=1
fi
# tsort names a loop on stderr and exits non-zero.
if ! loop=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null); then
  echo "the modules include each other in a loop:"
  printf '%s\n' "$loop"
  fail=1
fi
exit $fail
