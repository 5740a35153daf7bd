#!/usr/bin/env bash
# Builds the IPC reader's libFuzzer target with clang and runs it for a while (default 60 s),
# seeded with the sample streams: bash lib/arrow/fuzz/run-fuzz.sh [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD="${VELTRANE_FUZZ_BUILD_DIR:-$ROOT/build-arrow-fuzz}"
SECONDS_TO_RUN="${1:-60}"
bash "$ROOT/scripts/fuzz-build.sh" "$BUILD" arrow_ipc_reader_fuzz veltrane_arrow_tool

CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
"$BUILD/tools/veltrane_arrow_tool" fixtures "$CORPUS"
rm -f "$CORPUS"/*.json
# Inputs that once failed, kept so that every run tries them first.
cp "$ROOT"/lib/arrow/fuzz/seeds/* "$CORPUS"/
"$BUILD/lib/arrow/fuzz/arrow_ipc_reader_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS"
