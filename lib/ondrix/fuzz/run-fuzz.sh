#!/usr/bin/env bash
# Builds the event-stream reader's libFuzzer target with clang and runs it for a while (default
# 60 s), seeded with a few streams of the providers' shapes: bash lib/ondrix/fuzz/run-fuzz.sh [s]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD="${VELTRANE_FUZZ_BUILD_DIR:-$ROOT/build-ondrix-fuzz}"
SECONDS_TO_RUN="${1:-60}"
bash "$ROOT/scripts/fuzz-build.sh" "$BUILD" ondrix_sse_reader_fuzz

CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
printf '\x03\x05\x11\x02event: message_start\ndata: {"type":"message_start"}\r\n\r\n: ping\ndata: [DONE]\ndata: late' \
  >"$CORPUS/anthropic"
printf '\x02\x07\x01data: {"choices":[{"delta":{"content":"\xe2\x82"}}]}\n\ndata:nospace\ndata: \xff\n' \
  >"$CORPUS/openai"
printf '\x00data: last line without a line feed' >"$CORPUS/tail"
"$BUILD/lib/ondrix/fuzz/ondrix_sse_reader_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS"
