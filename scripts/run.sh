#!/usr/bin/env bash
# Sets up, builds and starts the desktop program (when it has been built).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VELTRANE_BUILD_DIR="${VELTRANE_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
if [ -x "$VELTRANE_BUILD_DIR/desktop/veltrane" ]; then
  exec "$VELTRANE_BUILD_DIR/desktop/veltrane" "$@"
fi
echo "run: built every deliverable into $VELTRANE_BUILD_DIR (the desktop program is not part of the build yet)"
