#!/usr/bin/env bash
# Configures and builds every deliverable into build/ (or $VELTRANE_BUILD_DIR), with the compile
# commands that scripts/checks/exit-destructors.sh reads.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="${VELTRANE_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  "$@" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
