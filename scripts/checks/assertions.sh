#!/usr/bin/env bash
# Builds the task runtime and the LLM library with their assertions on, in a build folder of its
# own, and runs their C++ tests and the module's pytest suite there. Every other build is
# RelWithDebInfo, where NDEBUG leaves out each assert: the fibers' park check (no fiber parks while
# its thread holds the Python thread state), the prompt library's own checks, and the invariants
# of the JSON, Boost and asio headers; the standard library's checked operations are turned on
# too. Only the test programs and the modules are built, with the build's own optimisation, so the
# code the tests run is the code the release build runs, checks added.
#   VELTRANE_ASSERT_BUILD_DIR  the folder (default: the test build's folder with "-assertions")
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="${VELTRANE_ASSERT_BUILD_DIR:-${VELTRANE_BUILD_DIR:-$ROOT/build}-assertions}"
# RelWithDebInfo's flags without its -DNDEBUG.
CHECKED="-O2 -g -D_GLIBCXX_ASSERTIONS"
TESTS=(tasks_tests memory_reserve_tests ondrix_tests ondrix_blocks_tests ondrix_tools_tests
  ondrix_prompts_tests)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$CHECKED" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$CHECKED" \
  -DCMAKE_ASM_FLAGS_RELWITHDEBINFO="-g" >/dev/null
# The module tests read the activity rows back with the corvith module.
targets=("${TESTS[@]}" ondrix_module corvith_module fork_alloc_probe)
cmake --build "$BUILD" --target "${targets[@]}" -j "${VELTRANE_JOBS:-$(nproc)}"

# What the compiler was given: no object of these targets may have been compiled with NDEBUG.
if ninja -C "$BUILD" -t commands "${targets[@]}" | grep -m 3 -E -- '-DNDEBUG\b'; then
  echo "assertions: the commands above compile with NDEBUG, so their asserts are left out"
  exit 1
fi
# What the code holds: the park check's own test, which only a build with asserts has, runs.
own=$("$BUILD/lib/tasks/tasks_tests" --gtest_filter='Assertions.*' </dev/null 2>&1) || {
  printf '%s\n' "$own"
  echo "assertions: the park check did not stop a fiber that parks holding what must not wait"
  exit 1
}
grep -Eq 'PASSED  \] [1-9][0-9]* test' <<<"$own" || {
  echo "assertions: tasks_tests has no test of its asserts here (compiled with NDEBUG?)"
  exit 1
}

status=0
failed=()
export VELTRANE_STRICT_TESTS=1 PYTHONDONTWRITEBYTECODE=1
for dir in lib/tasks lib/ondrix lib/ondrix/blocks lib/ondrix/tools lib/ondrix/prompts; do
  bash "$ROOT/scripts/ctest.sh" "$BUILD/$dir" -j "$(nproc)" --timeout 300 || {
    status=1
    failed+=("ctest $dir")
  }
done
cd "$ROOT"
PYTHONPATH="$BUILD/python" VELTRANE_BUILD_DIR="$BUILD" \
  "$ROOT/.venv-test/bin/python" -X faulthandler -m pytest -q -p no:cacheprovider --import-mode=importlib \
  -o addopts="" lib/ondrix/tests </dev/null || {
  status=1
  failed+=("pytest lib/ondrix/tests")
}
if [ $status -ne 0 ]; then
  echo "assertions: failed with asserts on: ${failed[*]}"
  exit 1
fi
echo "assertions: lib/tasks and lib/ondrix pass their C++ and module tests with asserts on"
