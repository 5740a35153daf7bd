#!/usr/bin/env bash
# Every thread of the product starts through the prepared start of lib/tasks, which names it,
# sets up its per-thread data before its body runs and lets a caller answer for a start that
# fails. This fails, naming each site, where product code starts a thread another way: a
# std::thread or std::jthread made in place, or a raw pthread_create. Holding a thread that the
# prepared start made (`std::thread t = tasks::start_joinable_thread(...)`, a member, a vector
# of them) and asking std::thread for the machine's cores are fine. Tests, benchmarks and fuzz
# targets are not product code. Takes the tree to look at (default: this checkout).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"

# A thread made in place: the type followed by arguments, or by a name and then arguments (an
# empty `std::thread()` holds no thread); a jthread in any use; a raw start.
ARGS='[[:space:]]*[({][[:space:]]*[^)}[:space:]]'
STARTS="std::thread$ARGS|std::thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*$ARGS|std::jthread|(^|[^A-Za-z0-9_])pthread_create[[:space:]]*\\("

found=$(find lib desktop service -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) \
          -not -path '*/tests/*' -not -path '*/testing/*' -not -path '*/bench/*' -not -path '*/fuzz/*' \
          -not -name '*_test.*' -not -path 'lib/tasks/src/thread_start.cpp' \
          -not -path 'lib/tasks/include/tasks/thread_start.h' 2>/dev/null | sort |
        xargs -r grep -nE "$STARTS" /dev/null |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)' || true)
if [ -n "$found" ]; then
  echo "threads started outside the prepared start (use tasks::start_thread," \
       "start_joinable_thread or start_sized_thread from tasks/thread_start.h):"
  echo "$found"
  exit 1
fi
echo "every thread starts through the prepared start"
