#!/usr/bin/env bash
# A skipped C++ test fails the test command: a tiny project registers one GoogleTest program the
# way the tree does (veltrane_gtest, and veltrane_gtest_program_test for whole programs) and
# scripts/ctest.sh must pass it while every test runs and fail it once a test skips itself.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(skip_fixture CXX)
set(CMAKE_CXX_STANDARD 20)
list(APPEND CMAKE_MODULE_PATH "$ROOT/cmake")
include(Veltrane)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)
veltrane_gtest(fixture_tests SOURCES fixture_test.cpp)
veltrane_gtest_program_test(fixture_program COMMAND fixture_tests --gtest_filter=Fixture.Program)
CMAKE
cat >"$work/fixture_test.cpp" <<'CPP'
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

static bool skip(const char* name) {
  const char* which = std::getenv("FIXTURE_SKIP");
  return which && std::string(which) == name;
}

TEST(Fixture, Runs) {}
TEST(Fixture, Discovered) {
  if (skip("discovered")) GTEST_SKIP() << "skipped on purpose";
}
TEST(Fixture, Program) {
  if (skip("program")) GTEST_SKIP() << "skipped on purpose";
}
CPP
cmake -S "$work" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build" >/dev/null

run() { FIXTURE_SKIP="$1" bash "$ROOT/scripts/ctest.sh" "$work/build" >"$work/out" 2>&1; }
fail=0
if ! run none; then
  echo "ctest-skips: a run where every test ran failed:"; cat "$work/out"; fail=1
fi
for which in discovered program; do
  if run "$which"; then
    echo "ctest-skips: a skipped test ($which) passed the run:"; cat "$work/out"; fail=1
  elif ! grep -q "did not run count as failures" "$work/out"; then
    echo "ctest-skips: the $which skip failed the run without naming it:"; cat "$work/out"; fail=1
  fi
done
[ $fail -eq 0 ] && echo "ctest-skips: a skipped test fails the run"
exit $fail
