#!/usr/bin/env bash
# A build of an unchanged tree does nothing: the build record takes no fresh time stamp of its
# own, so running the program (scripts/run.sh configures and builds every time) costs no rebuild.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash "$ROOT/scripts/build.sh" >/dev/null  # brings the tree up to date with these settings
bash "$ROOT/scripts/build.sh" >"$log" 2>&1
if ! grep -q "^ninja: no work to do" "$log"; then
  echo "rebuild: a second build of an unchanged tree did work:"
  grep -E '^\[[0-9]+/[0-9]+\]' "$log" | head -20
  exit 1
fi
echo "rebuild: an unchanged tree rebuilds nothing"
