#!/usr/bin/env bash
# Builds the record reader's libFuzzer target with clang and runs it for a while (default 60 s),
# seeded with the small corpus beside it (provider chunks, repeats, positional records, scalars):
# bash lib/jsonread/fuzz/run-fuzz.sh [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD="${VELTRANE_FUZZ_BUILD_DIR:-$ROOT/build-jsonread-fuzz}"
SECONDS_TO_RUN="${1:-60}"
bash "$ROOT/scripts/fuzz-build.sh" "$BUILD" jsonread_fuzz

CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
cp "$ROOT/lib/jsonread/fuzz/corpus/"* "$CORPUS/"
"$BUILD/lib/jsonread/fuzz/jsonread_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 \
  -print_final_stats=1 "$CORPUS"
