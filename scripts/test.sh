#!/usr/bin/env bash
# Sets up, builds, then runs every test: CTest (GoogleTest), pytest and the extra checks in
# scripts/checks/. Prints each runner's summary and exits non-zero on any failure.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export VELTRANE_BUILD_DIR="${VELTRANE_BUILD_DIR:-$ROOT/build}"
BUILD="$VELTRANE_BUILD_DIR"

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }
bash scripts/build.sh || { echo "test: build failed"; exit 1; }

status=0
echo "=== ctest"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 </dev/null || status=1

echo "=== pytest"
export PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
export NODE_PATH="$ROOT/.npm-test/node_modules"
"$ROOT/.venv-test/bin/python" -m pytest -q -p no:cacheprovider --import-mode=importlib \
  -o addopts="" "$@" </dev/null
rc=$?
# exit code 5 means no test was collected, which is no failure while a suite is empty
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi

for check in scripts/checks/*.sh; do
  [ -e "$check" ] || continue
  echo "=== $(basename "$check")"
  bash "$check" </dev/null || { echo "check failed: $check"; status=1; }
done

if [ $status -eq 0 ]; then echo "test: all suites passed"; else echo "test: FAILURES"; fi
exit $status
