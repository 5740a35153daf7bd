#!/usr/bin/env bash
# Builds the desktop program and the ondrix module with AddressSanitizer, in a build folder of
# their own (only those two targets), and runs their exits where other threads still run: the
# program started under Xvfb and stopped by SIGTERM, SIGHUP and signals during a held exit; a
# Python process that exits while four batch threads still read their streams, and one whose
# batches stream while it forks again and again. Nothing may be read or written after it was
# freed, whichever thread still runs when the process ends, and no fiber's stack is taken for
# its thread's (lib/tasks tells the sanitizer of every switch between them).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="${VELTRANE_BUILD_DIR:-$ROOT/build}-desktop-asan"
# GCC warns of uninitialised reads it cannot follow through the instrumented code.
SAN="-fsanitize=address -fno-omit-frame-pointer -Wno-maybe-uninitialized"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$BUILD" --target veltrane ondrix_module -j "${VELTRANE_JOBS:-$(nproc)}"

# Leaks are not this check's subject: what a thread may use at exit is never freed on purpose.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export VELTRANE_STRICT_TESTS=1
cd "$ROOT"
run_pytest() {
  "$ROOT/.venv-test/bin/python" -m pytest -q -p no:cacheprovider --import-mode=importlib \
    -o addopts="" "$@" </dev/null
}
VELTRANE_EXIT_SIGNAL_RUNS=8 VELTRANE_EXIT_BOOT_RUNS=8 VELTRANE_BUILD_DIR="$BUILD" \
  run_pytest tests/desktop/test_desktop_exit.py \
  "tests/desktop/test_desktop_program.py::test_every_stop_request_takes_the_one_shutdown_path_and_exits_0"
# The module is loaded into a Python that is not built with the sanitizer: its runtime goes first.
# (That runtime's allocator is not fork-safe: the fork test lets a child that hangs there be.)
LD_PRELOAD="$(/usr/bin/gcc -print-file-name=libasan.so)" PYTHONPATH="$BUILD/python" \
  run_pytest lib/ondrix/tests/test_ondrix_exit.py lib/ondrix/tests/test_ondrix_fork.py \
  -k "in_flight or repeated_forks"
