#!/usr/bin/env bash
# The house rules that a grep can hold, over the product code (lib/, desktop/, service/; tests,
# test helpers, benchmarks and fuzz targets are not product code). Each rule has one home, and
# this fails, naming every site (file:line) and the rule, where product code writes the same
# thing again elsewhere:
#   - text made safe to show: one JSON string writer with its "needs escaping" test, one base64
#     decoder of each kind and one debug quote, all in lib/codec;
#   - one loggable form of a URL, `url::loggable` in lib/url: no other loggable or redacting
#     function;
#   - every thread starts through the prepared start of lib/tasks, which names it, sets up its
#     per-thread data before its body runs and lets a caller answer for a start that fails: no
#     std::thread or std::jthread made in place, no raw pthread_create. Holding a thread that the
#     prepared start made (`std::thread t = tasks::start_joinable_thread(...)`, a member, a
#     vector of them) and asking std::thread for the machine's cores are fine;
#   - one log facade, `quennet::TaggedLog`, with the logger's one level enum: no other level
#     enum or level constants, and no record written past it but by the relays named below.
# Takes the tree to look at (default: this checkout).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"

product_files() {
  local roots=()
  for r in lib desktop service; do [ -d "$r" ] && roots+=("$r"); done
  [ ${#roots[@]} -gt 0 ] || return 0
  find "${roots[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' \
       -o -name '*.hpp' \) -not -path '*/tests/*' -not -path '*/testing/*' -not -path '*/bench/*' \
       -not -path '*/fuzz/*' -not -name '*_test.*' 2>/dev/null | sort
}
FILES=$(product_files)

failed=0
# rule <what> <extended regex> [files or folders it may stand in...]: every other site that
# matches, comment lines aside, is named.
rule() {
  local what=$1 pattern=$2
  shift 2
  local sites
  sites=$(printf '%s\n' "$FILES" | while read -r f; do
            [ -n "$f" ] || continue
            local allowed=0
            for home in "$@"; do
              case "$f" in "$home" | "$home"/*) allowed=1 ;; esac
            done
            [ "$allowed" = 1 ] || echo "$f"
          done | xargs -r grep -nE -e "$pattern" /dev/null |
          grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)' || true)
  if [ -n "$sites" ]; then
    echo "$what:"
    printf '%s\n' "$sites" | sed 's/^/  /'
    failed=1
  fi
}

CODEC=lib/codec
rule "a JSON string writer beside codec::append_json_string (lib/codec/include/codec/json_string.h)" \
  '(^|[^A-Za-z0-9_:.>])append_json_string[[:space:]]*\([[:space:]]*std::string[[:space:]]*&|"[^"]*\\\\u00' \
  "$CODEC"
# The test compares every byte of a word, or of a vector, with the quotation mark.
rule "a \"needs escaping\" test of many bytes at once beside codec::json_word_needs_care" \
  "[*][[:space:]]*'\"'|set1_epi8[[:space:]]*\\([[:space:]]*'\"'" "$CODEC"
rule "a base64 decoder beside codec's (base64_decode, base64url_decode, base64_decode_lenient)" \
  'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz|sodium_base642bin|EVP_Decode(Block|Update|Init)' \
  "$CODEC"
rule "a debug quote beside codec::debug_quoted (lib/codec/include/codec/debug_quote.h)" \
  '\\\\u\{' "$CODEC"
# A definition or declaration: a return type before the name (a call stands after '=', '(', '+',
# 'return' or a qualifier).
rule "a loggable or redacted form of a URL beside url::loggable (lib/url)" \
  '^[[:space:]]*((static|inline|constexpr)[[:space:]]+)*[A-Za-z_][A-Za-z0-9_:<>]*[&*]?[[:space:]]+[A-Za-z0-9_]*(loggable|redact)[A-Za-z0-9_]*[[:space:]]*\(' \
  lib/url
THREAD_ARGS='[[:space:]]*[({][[:space:]]*[^)}[:space:]]'
rule "a thread started outside the prepared start (use tasks::start_thread, start_joinable_thread or start_sized_thread from tasks/thread_start.h)" \
  "std::thread$THREAD_ARGS|std::thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*$THREAD_ARGS|std::jthread|(^|[^A-Za-z0-9_])pthread_create[[:space:]]*\\(" \
  lib/tasks/src/thread_start.cpp lib/tasks/include/tasks/thread_start.h
# A log level enum is one with a warning among its members; level constants are named LOG_<level>.
rule "a log level enum or level constants beside quennet::Level (lib/quennet/include/quennet/logger.h)" \
  'enum[^{;]*\{[^}]*\b(Warn|WARN|Warning|WARNING)\b|constexpr[[:space:]]+[A-Za-z0-9_:]+[[:space:]]+LOG_[A-Z_]*(ERROR|WARN|INFO|DEBUG|TRACE)[A-Z_]*[[:space:]]*=' \
  lib/quennet
# The relays write records whose position is not a caller's: the page's own records (target and
# line from the page), and the ingestion sink's lines about itself (local targets only).
rule "a log facade beside quennet::TaggedLog (lib/quennet/include/quennet/tagged_log.h)" \
  '(quennet::)?(write_log|register_logger)[[:space:]]*\(|quennet::log_(error|warn|info|debug|trace|local)[[:space:]]*\(' \
  lib/quennet desktop/src/commands.cpp desktop/src/log_sync.cpp lib/mirefold/src/arrow_sink.cpp

if [ "$failed" != 0 ]; then
  echo "house rules broken: each rule has one home (see scripts/checks/house-rules.sh)"
  exit 1
fi
echo "every house rule holds: one JSON string writer, one base64 decoder of each kind, one debug" \
     "quote, one loggable URL, threads through the prepared start, one log facade"
