#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short bounded time.
# Fails when any target crashes, leaks or reports a sanitizer error.
# Usage: scripts/run-fuzzers.sh <fuzz build dir> [seconds per target]
set -uo pipefail
dir=$(cd "${1:?usage: run-fuzzers.sh <fuzz build dir> [seconds]}" && pwd) || exit 1
secs=${2:-20}
shopt -s nullglob
targets=("$dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $dir/fuzz" >&2
  exit 1
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
status=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  work=$(mktemp -d /tmp/morvask-fuzz-run.XXXXXX)
  mkdir -p "$work/corpus"
  log="$work/log"
  # Crash files go to the scratch folder, never into the source tree.
  if (cd "$work" && "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
        -print_final_stats=1 "$work/corpus" >"$log" 2>&1); then
    echo "$name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "$name: FAILED" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
