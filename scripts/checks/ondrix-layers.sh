#!/usr/bin/env bash
# The prompt side of lib/ondrix is three floors, each using only those below it:
#   lib/ondrix/prompts   keys, records, renderers, dispatcher   (uses tools and blocks)
#   lib/ondrix/tools     the tool catalogue                      (uses blocks)
#   lib/ondrix/blocks    block tree, compiler, instruction texts (uses neither)
# This fails, naming each site, where a lower floor reaches up: a quoted include that names a
# header of a floor above it (by its public path or as a file in that floor), or a CMakeLists.txt
# that names a floor above, its folder or its library. Tests of a floor count as that floor.
# Takes the tree to look at (default: this checkout).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"

# floor above ... : the floors a floor must not reach
declare -A ABOVE=([blocks]="tools prompts" [tools]="prompts")
found=""
for floor in blocks tools; do
  dir=lib/ondrix/$floor
  [ -d "$dir" ] || continue
  for up in ${ABOVE[$floor]}; do
    updir=lib/ondrix/$up
    # A header of the floor above: its public path, or any file of that floor named relative to
    # one of its folders (what an include directory borrowed from it would let through).
    while IFS= read -r site; do
      [ -n "$site" ] || continue
      header=$(sed -E 's/^[^:]+:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$site")
      hit=""
      case "$header" in
        ondrix/$up/*) hit=1 ;;
      esac
      if [ -z "$hit" ] && [ -d "$updir" ]; then
        for base in "$updir" "$updir/include" "$updir/src" "$updir/tools" "$updir/tests"; do
          if [ -f "$base/$header" ]; then
            # The same path in the floor itself (or one below) is that floor's own header.
            own=""
            for mine in "$dir" "$dir/include" "$dir/src" "$dir/tests" "$(dirname "${site%%:*}")"; do
              [ -f "$mine/$header" ] && own=1
            done
            [ -n "$own" ] || hit=1
          fi
        done
      fi
      [ -n "$hit" ] && found+="$site   (lib/ondrix/$floor must not use lib/ondrix/$up)"$'\n'
    done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \
                -o -name '*.inc' \) | sort |
             xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null || true)
    # The build: the floor above's folder or library named in a CMakeLists.txt of this floor.
    while IFS= read -r site; do
      [ -n "$site" ] && found+="$site   (lib/ondrix/$floor must not build on lib/ondrix/$up)"$'\n'
    done < <(find "$dir" -name CMakeLists.txt | sort |
             xargs -r grep -nE "(\\.\\./$up\\b|lib/ondrix/$up\\b|\\bondrix_$up\\b)" /dev/null |
             grep -vE '^[^:]+:[0-9]+:[[:space:]]*#' || true)
  done
done
if [ -n "$found" ]; then
  echo "ondrix-layers: a lower floor reaches up (blocks <- tools <- prompts, never the other way):"
  printf '%s' "$found"
  exit 1
fi
echo "ondrix-layers: blocks uses neither tools nor prompts, tools does not use prompts"
