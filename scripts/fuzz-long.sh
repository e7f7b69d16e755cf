#!/bin/bash
# Long fuzzing of the parsers: every target (or the ones named) for MINUTES
# each, JOBS targets at a time, from the corpus in tests/fuzz/corpus; the new
# inputs that add coverage are merged back into that corpus (-merge=1 keeps it
# small). Crashes, leaks and time-outs land in build-asan/long/<target>/.
#   scripts/fuzz-long.sh [-m MINUTES] [-j JOBS] [target...]
# Builds build-asan first (make fuzz). Exits 1 when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=10 jobs=2
while getopts "m:j:" o; do
  case $o in
    m) minutes=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-m MINUTES] [-j JOBS] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
make --no-print-directory fuzz JOBS="$jobs" || exit 1
bins=build-asan/tests/fuzz
if [ $# -gt 0 ]; then targets=("$@"); else
  targets=(); for b in "$bins"/*_fuzz; do n=$(basename "$b"); targets+=("${n%_fuzz}"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

one() {
  local name=$1 bin=$bins/${1}_fuzz work=build-asan/long/$1
  local corpus=tests/fuzz/corpus/$1 args=()
  mkdir -p "$work/new" "$work/artifacts"
  [ -f "tests/fuzz/dict/$name.dict" ] && args+=(-dict="tests/fuzz/dict/$name.dict")
  # -fork keeps going after a crash so one finding does not end the run.
  "$bin" "${args[@]}" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=1 \
    -artifact_prefix="$work/artifacts/" "$work/new" "$corpus" >"$work/log" 2>&1
  "$bin" -merge=1 -max_len=65536 -close_fd_mask=1 "$corpus" "$work/new" >>"$work/log" 2>&1
  local execs found
  execs=$(grep -E "^#[0-9]+: cov" "$work/log" | tail -1 | sed -E "s/^#([0-9]+):.*/\1/")
  found=$(find "$work/artifacts" -type f | wc -l)
  echo "$name: ${execs:-?} executions, $found failing inputs in $work/artifacts"
  [ "$found" -eq 0 ]
}

status=0
running=0
for t in "${targets[@]}"; do
  one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || status=1; running=$((running - 1)); fi
done
while [ "$running" -gt 0 ]; do wait -n || status=1; running=$((running - 1)); done
exit $status
