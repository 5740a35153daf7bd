#!/usr/bin/env bash
# The production build type, which the test build never is: a build folder of its own configured
# as prod-release, where only the program and the build-type test are built (the program so that
# its production paths compile, the test to check what the type means: port 8742 and no override
# taken). Plain settings, as a packager would build it.
#   VELTRANE_PROD_BUILD_DIR  the folder (default: the test build's folder with "-prod" added)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD="${VELTRANE_PROD_BUILD_DIR:-${VELTRANE_BUILD_DIR:-$ROOT/build}-prod}"
TYPE=prod-release
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3.11 -DVELTRANE_BUILD_TYPE="$TYPE" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target veltrane desktop_build_type_tests >/dev/null
# What the program itself holds: the type it was configured with.
grep -q "X(BUILD_TYPE, \"$TYPE\")" "$BUILD/generated/veltrane/settings_generated.h" || {
  echo "prod-build: $BUILD was not configured as $TYPE"
  exit 1
}
VELTRANE_TEST_BUILD_TYPE="$TYPE" "$BUILD/desktop/desktop_build_type_tests" --gtest_brief=1
echo "prod-build: the $TYPE program builds, serves on 8742 and takes no override"
