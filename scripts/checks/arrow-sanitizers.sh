#!/usr/bin/env bash
# Builds only the Arrow reader's damaged-input test with AddressSanitizer and UBSan, in a build
# folder of its own, and runs it: truncated streams, flipped bytes, wrong lengths, offsets out of
# range and bad UTF-8 must give errors, never memory errors or undefined behaviour.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="${VELTRANE_BUILD_DIR:-$ROOT/build}-arrow-asan"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD" --target arrow_reader_test -j "${VELTRANE_JOBS:-2}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$BUILD/lib/arrow/tests/arrow_reader_test" --gtest_brief=1
