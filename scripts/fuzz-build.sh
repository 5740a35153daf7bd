#!/usr/bin/env bash
# Configures a clang libFuzzer build of the tree and builds only the named targets:
#   bash scripts/fuzz-build.sh BUILD_DIR target...
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$1"
shift
CLANG="${CLANG:-clang-19}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="${CLANG/clang/clang++}" \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 \
  -DVELTRANE_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target "$@" -j "${VELTRANE_JOBS:-2}"
