#!/bin/bash
# End-to-end tests: the real program under Xvfb, driven by WebKitWebDriver.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMOR_BINARY=${1:-$here/../../build/velmor}
export VELMOR_SHOTS=${VELMOR_SHOTS:-$(dirname "$VELMOR_BINARY")/screenshots}
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=2 "$here"/*.test.mjs
