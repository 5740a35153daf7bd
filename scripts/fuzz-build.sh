#!/usr/bin/env bash
# Configures a clang libFuzzer build of some components and builds the named targets:
#   bash scripts/fuzz-build.sh BUILD_DIR "comp/a;comp/b" target...
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$1"
COMPONENTS="$2"
shift 2
CLANG="${CLANG:-clang-19}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="${CLANG/clang/clang++}" \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 -DVELTRANE_COMPONENTS="$COMPONENTS" \
  -DVELTRANE_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target "$@" -j "${VELTRANE_JOBS:-2}"
