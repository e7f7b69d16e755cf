#!/bin/bash
# End-to-end tests: the real program under Xvfb, driven by WebKitWebDriver.
# Each test file gets its own X server, so window-manager requests made by one
# file never reach another file's windows. Two files run at a time.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMOR_BINARY=${1:-$here/../../build/velmor}
export VELMOR_XWIN=${2:-$(dirname "$VELMOR_BINARY")/tests/xwin}
export VELMOR_SHOTS=${VELMOR_SHOTS:-$(dirname "$VELMOR_BINARY")/screenshots}
export NO_AT_BRIDGE=1
base=$(( 100 + $$ % 400 ))
i=0
for f in "$here"/*.test.mjs; do
  echo "$(( base + i * 2 )) $f"
  i=$(( i + 1 ))
done | xargs -P 2 -L 1 bash -c 'xvfb-run -a -n "$0" -s "-screen 0 1600x1000x24" node --test "$1"'
