#!/bin/bash
# End-to-end tests: the real program under Xvfb, driven by WebKitWebDriver.
# usage: run.sh [BINARY] [XWIN] [FILE...]   (no FILE: every *.test.mjs here)
# ctest runs it once per file (e2e-NAME), several at a time.
# Each test file gets its own X server, so window-manager requests made by one
# file never reach another file's windows, and its own D-Bus session, so nothing
# autolaunches a bus on the display that outlives the file. Two files run at a
# time. xvfb-run -a moves to the next display when one is taken, so runs side
# by side never share one.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMOR_BINARY=${1:-$here/../../build/velmor}
export VELMOR_XWIN=${2:-$(dirname "$VELMOR_BINARY")/tests/xwin}
export VELMOR_SHOTS=${VELMOR_SHOTS:-$(dirname "$VELMOR_BINARY")/screenshots}
export VELMOR_E2E_FILE_TIMEOUT=${VELMOR_E2E_FILE_TIMEOUT:-600}
export NO_AT_BRIDGE=1
shift $(( $# < 2 ? $# : 2 ))
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$here"/*.test.mjs)

# Ends what a file started and left running. Every process the file starts
# inherits its mark, which also finds the ones that left its process group or
# session (the driver's group, daemons). Those that end with the file's bus or
# X server get `grace` tenths of a second to go on their own.
reap() {
  local mark=$1 file=$2 grace=$3 pids i
  for (( i = 0; ; i++ )); do
    mapfile -t pids < <(grep -lsaxzF "VELMOR_E2E_RUN=$mark" /proc/[0-9]*/environ | cut -d/ -f3)
    [ ${#pids[@]} -gt 0 ] || return 0
    (( i < grace )) || break
    sleep 0.1
  done
  echo "e2e: $(basename "$file") left these behind; ending them:" >&2
  ps -o pid=,args= -p "$(IFS=,; echo "${pids[*]}")" >&2
  kill -KILL "${pids[@]}" 2>/dev/null
}

# One file on display $1, under a time limit, ended with everything it started
# whether it passes, fails, runs out of time or the run is interrupted.
one_file() {
  local display=$1 file=$2 mark rc
  mark="$$-$display-$RANDOM$RANDOM"
  trap 'reap "$mark" "$file" 0; exit 143' TERM INT HUP
  VELMOR_E2E_RUN=$mark timeout -k 10 "$VELMOR_E2E_FILE_TIMEOUT" \
    xvfb-run -a -n "$display" -s "-screen 0 1600x1000x24" dbus-run-session -- node --test "$file" &
  wait $!
  rc=$?
  [ $rc != 124 ] || echo "e2e: $(basename "$file") still ran after ${VELMOR_E2E_FILE_TIMEOUT} s" >&2
  reap "$mark" "$file" 30
  return $rc
}
export -f reap one_file

base=$(( 100 + $$ % 400 ))
i=0
# shellcheck disable=SC2016 # the quoted line is expanded by the shell xargs starts
for f in "${files[@]}"; do
  echo "$(( base + i * 2 )) $f"
  i=$(( i + 1 ))
done | xargs -P 2 -L 1 bash -c 'one_file "$0" "$1"'
