#!/usr/bin/env bash
# Runs CTest over a build folder and fails when any test did not run: CTest itself counts a
# skipped test (GoogleTest's GTEST_SKIP, matched by the tests' SKIP_REGULAR_EXPRESSION) as no
# failure, and the test command must not pass while testing less.
#   bash scripts/ctest.sh BUILD_DIR [ctest arguments...]
set -uo pipefail
BUILD="$1"
shift
junit=$(mktemp)
trap 'rm -f "$junit"' EXIT
ctest --test-dir "$BUILD" --no-tests=error --output-on-failure --output-junit "$junit" "$@" </dev/null
status=$?
# A test that ran has status="run" in the report; a skipped one "notrun", a disabled one "disabled".
not_run=$(/usr/bin/python3.11 - "$junit" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError) as e:
    print(f"(no readable test report: {e})")
    sys.exit()
for case in cases:
    if case.get("status") != "run":
        print(f"{case.get('name')} ({case.get('status')})")
PY
)
if [ -n "$not_run" ]; then
  echo "ctest: tests that did not run count as failures here:"
  printf '  %s\n' "$not_run"
  status=1
fi
exit $status
