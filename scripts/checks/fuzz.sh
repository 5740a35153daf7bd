#!/usr/bin/env bash
# Builds every libFuzzer target (lib/*/fuzz/run-fuzz.sh) with clang, AddressSanitizer and UBSan,
# each in a build folder of its own, and runs each for a short fixed time on its seed corpus, all
# at once. A crash, a sanitizer report or a build failure fails the check.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="${VELTRANE_BUILD_DIR:-$ROOT/build}"
SECONDS_EACH="${VELTRANE_FUZZ_SECONDS:-30}"
LOGS="$BUILD-fuzz-logs"
mkdir -p "$LOGS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
names=()
pids=()
for script in "$ROOT"/lib/*/fuzz/run-fuzz.sh; do
  name=$(basename "$(dirname "$(dirname "$script")")")
  VELTRANE_FUZZ_BUILD_DIR="$BUILD-fuzz-$name" bash "$script" "$SECONDS_EACH" \
    >"$LOGS/$name.log" 2>&1 </dev/null &
  names+=("$name")
  pids+=($!)
done
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no fuzz targets found"; exit 1; }

status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$LOGS/${names[$i]}.log" | grep -o '[0-9]*$' | tail -n 1)
    echo "fuzz ${names[$i]}: ${runs:-?} runs in ${SECONDS_EACH} s, no crash"
  else
    echo "fuzz ${names[$i]}: FAILED (log: $LOGS/${names[$i]}.log)"
    tail -n 60 "$LOGS/${names[$i]}.log"
    status=1
  fi
done
exit $status
