#!/usr/bin/env bash
# Sets up, builds and starts the desktop program. Arguments of the form -DNAME=VALUE are build
# settings (e.g. -DVELTRANE_UV_SHA256=...); the rest go to the program.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VELTRANE_BUILD_DIR="${VELTRANE_BUILD_DIR:-$ROOT/build}"
build_args=()
program_args=()
for a in "$@"; do
  case "$a" in
    -D*) build_args+=("$a") ;;
    *) program_args+=("$a") ;;
  esac
done
# The program needs the Debian packages of the build only; the test tools (the Python test
# environment and the npm packages) are left to scripts/test.sh.
# The packages come first: they include xvfb, so the command below works on a fresh machine.
bash "$ROOT/scripts/setup.sh" --build-only
# The program opens a window: without a graphical session it could only fail after the build.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): Veltrane opens a window and" \
    "needs a graphical session; without one, start it under a virtual display (installed now):" \
    "xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
bash "$ROOT/scripts/build.sh" "${build_args[@]}"
if [ -x "$VELTRANE_BUILD_DIR/desktop/veltrane" ]; then
  exec "$VELTRANE_BUILD_DIR/desktop/veltrane" "${program_args[@]}"
fi
echo "run: built every deliverable into $VELTRANE_BUILD_DIR, but the desktop program was not built" >&2
exit 1
