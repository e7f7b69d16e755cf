#!/bin/bash
# One fuzz target over its whole corpus, then SECONDS of fuzzing from it.
# New inputs go to a scratch folder, never into the repository; a crash, leak,
# sanitizer report or time-out fails the run and prints the input.
#   run.sh <target binary> <name> <seconds>
set -euo pipefail
bin=$1 name=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus/$name
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/new"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
      -artifact_prefix="$scratch/" -close_fd_mask=1)
[ -f "$here/dict/$name.dict" ] && args+=(-dict="$here/dict/$name.dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if ! "$bin" "${args[@]}" "$scratch/new" "$corpus" >"$scratch/log" 2>&1; then
  tail -n 60 "$scratch/log"
  for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
    [ -f "$f" ] || continue
    echo "--- failing input ($(basename "$f"), base64):"
    head -c 4096 "$f" | base64
  done
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done|INITED' "$scratch/log" || true
