#!/usr/bin/env bash
# A process-wide object in base::NoDestructor has one form: a function-local holder, made by the
# first caller, that the function returns a reference to (lib/base/include/base/no_destructor.h):
#
#   const Shape& reply_shape() {
#     static const base::NoDestructor<Shape> held(...);
#     return *held;
#   }
#
# This fails, naming each site, where product code holds one at namespace scope instead, which
# is made before main() in an order across files that nothing fixes. Namespace members are not
# indented in the house format, so such a holder is a declaration at the start of a line.
# Tests, benchmarks and fuzz targets are not product code. Takes the tree to look at (default:
# this checkout).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"

HOLDER='^((static|inline|const|constinit|constexpr|thread_local)[[:space:]]+)*((::)?([A-Za-z_][A-Za-z0-9_]*::)*)NoDestructor[[:space:]]*<'
found=$(find lib desktop service -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
          -not -path '*/tests/*' -not -path '*/testing/*' -not -path '*/bench/*' -not -path '*/fuzz/*' \
          -not -name '*_test.*' 2>/dev/null | sort |
        xargs -r grep -nE "$HOLDER" /dev/null || true)
if [ -n "$found" ]; then
  echo "holder-forms: NoDestructor held at namespace scope (make it a function-local holder" \
       "that a function returns a reference to):"
  echo "$found"
  exit 1
fi
echo "holder-forms: every NoDestructor is a function-local holder"
