#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it, so the tree keeps
# the one house format (.clang-format) and reviews never argue about layout.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-19}"
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "format: $CLANG_FORMAT is not installed (deps/base.apt lists it)"
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.cc' '*.h' '*.hpp')
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$CLANG_FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} file(s) not formatted; run: $CLANG_FORMAT -i ${bad[*]}"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
