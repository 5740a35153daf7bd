#!/usr/bin/env bash
# Sets up, builds, then runs every test: CTest (GoogleTest), pytest and the extra checks in
# scripts/checks/. Prints each runner's summary and exits non-zero on any failure.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export VELTRANE_BUILD_DIR="${VELTRANE_BUILD_DIR:-$ROOT/build}"
BUILD="$VELTRANE_BUILD_DIR"
# Here a test that skips itself for a missing build part or tool fails (conftest.py), so the
# command cannot pass while testing less. A person running pytest by hand keeps the skips.
export VELTRANE_STRICT_TESTS=1
# No compiled Python files in the checkout (pytest's and every Python process the run starts);
# folders of earlier runs go first.
export PYTHONDONTWRITEBYTECODE=1
find "$ROOT" \( -path "$ROOT/.git" -o -path "$ROOT/.venv-test" -o -path "$ROOT/.npm-test" \
  -o -path "$ROOT/build*" \) -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }
bash scripts/build.sh || { echo "test: build failed"; exit 1; }

status=0
echo "=== ctest"
# A test that skipped itself fails here too (scripts/ctest.sh): CTest alone counts it as passed.
bash scripts/ctest.sh "$BUILD" -j "$(nproc)" --timeout 300 || status=1

export PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
export NODE_PATH="$ROOT/.npm-test/node_modules"

# The checks run one after another beside pytest, at a lower priority: most of their time is
# builds of their own folders, which need the processors while the tests mostly wait on their
# peers, and every test must hold on a busy machine anyway. One at a time, so that their builds
# never add up past the machine's memory. Their output is shown once pytest has ended.
CHECK_LOGS=$(mktemp -d)
trap 'rm -rf "$CHECK_LOGS"' EXIT
check_names=()
for check in scripts/checks/*.sh; do
  [ -e "$check" ] && check_names+=("$(basename "$check")")
done
(
  for name in "${check_names[@]}"; do
    nice -n 10 bash "scripts/checks/$name" </dev/null >"$CHECK_LOGS/$name.log" 2>&1
    echo $? >"$CHECK_LOGS/$name.status"
  done
) &
checks_pid=$!

echo "=== pytest"
"$ROOT/.venv-test/bin/python" -m pytest -q -p no:cacheprovider --import-mode=importlib \
  -o addopts="" --continue-on-collection-errors "$@" </dev/null
# Any non-zero exit fails the run, also 5 ("no tests collected"): every suite has tests.
[ $? -eq 0 ] || status=1

wait "$checks_pid"
for name in "${check_names[@]}"; do
  echo "=== $name"
  cat "$CHECK_LOGS/$name.log"
  [ "$(cat "$CHECK_LOGS/$name.status" 2>/dev/null)" = 0 ] || {
    echo "check failed: scripts/checks/$name"
    status=1
  }
done

if [ $status -eq 0 ]; then echo "test: all suites passed"; else echo "test: FAILURES"; fi
exit $status
