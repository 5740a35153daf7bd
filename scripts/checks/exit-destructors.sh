#!/usr/bin/env bash
# Fails on every static object of the product code whose destructor exit() would run: clang's
# -Wexit-time-destructors over each product translation unit, with the flags the build compiles
# it with. Threads may still run while exit() runs those destructors, so a process-wide object is
# held in base::NoDestructor (lib/base/include/base/no_destructor.h) or is trivially destructible.
# Tests, benchmarks, fuzz targets and sources from outside the tree are not product code.
#   VELTRANE_BUILD_DIR   a build folder whose compile_commands.json is reused when it has one;
#                        otherwise a folder beside it (suffix -exit-destructors) is configured,
#                        without building anything but the headers that are generated
#   VELTRANE_JOBS        translation units checked at once (default: the processor count)
#   CMAKE_CXX_COMPILER_LAUNCHER  prefix of each clang run, as the build's compiles take it
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BUILD="${VELTRANE_BUILD_DIR:-$ROOT/build}"
CLANG="${CLANG:-clang++-19}"
JOBS="${VELTRANE_JOBS:-$(nproc)}"
if ! command -v "$CLANG" >/dev/null; then
  echo "exit-destructors: $CLANG is not installed (deps/base.apt lists it)"
  exit 1
fi

# Every configured folder holds the whole tree; one without compile commands is configured beside.
if [ ! -f "$BUILD/compile_commands.json" ]; then
  BUILD="$BUILD-exit-destructors"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE=/usr/bin/python3.11 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# Product units include headers that build steps write (the enciphered instruction texts): only
# those are built, and in a built folder they are up to date already.
mapfile -t generated < <(ninja -C "$BUILD" -t targets all |
  sed -n 's/: CUSTOM_COMMAND$//p' | grep -E '\.(h|hpp|inc)$' || true)
if [ ${#generated[@]} -gt 0 ]; then ninja -C "$BUILD" "${generated[@]}" >/dev/null; fi
BUILD=$(realpath "$BUILD")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One shell line per product unit: the clang command in the unit's folder, its output and status
# kept in files of their own. g++'s warning flags are left out (clang rejects some of them, and
# -Werror must not make failures here of warnings that are not this check's), and so are the
# output flags that a syntax-only run does not write.
/usr/bin/python3.11 - "$ROOT" "$BUILD" "$work" "$CLANG" "${CMAKE_CXX_COMPILER_LAUNCHER:-}" \
  >"$work/units" <<'PY'
import json, os, shlex, sys

root, build, work, clang, launcher = sys.argv[1:6]
not_product = {"tests", "bench", "fuzz"}
seen = set()
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not source.endswith((".cpp", ".cc", ".cxx")):
        continue
    # Generated units sit in the build folder; one not written yet (a configure-only folder)
    # cannot be checked and is the output of a tool that is.
    base = next((b for b in (build, root) if source.startswith(b + os.sep)), None)
    if base is None or (base == build and not os.path.exists(source)):
        continue
    if not_product & set(os.path.relpath(source, base).split(os.sep)[:-1]):
        continue
    argv = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip_next = [], False
    for arg in argv[1:]:
        if skip_next:
            skip_next = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
        elif arg in ("-c", "-MD", "-MMD", source, entry["file"]) or arg.startswith("-W"):
            continue
        else:
            kept.append(arg)
    key = (source, tuple(kept))
    if key in seen:
        continue
    seen.add(key)
    command = shlex.split(launcher) + [clang, "-fsyntax-only", "-Wno-everything",
                                       "-Wexit-time-destructors", *kept, source]
    out = os.path.join(work, str(len(seen)))
    print(f"cd {shlex.quote(entry['directory'])} && {shlex.join(command)}"
          f" >{shlex.quote(out + '.log')} 2>&1; echo $? >{shlex.quote(out + '.rc')}")
PY

units=$(wc -l <"$work/units")
if [ "$units" -eq 0 ]; then
  echo "exit-destructors: no product translation unit in $BUILD/compile_commands.json"
  exit 1
fi
xargs -d '\n' -n 1 -P "$JOBS" sh -c <"$work/units"

status=0
broken=()
for rc in "$work"/*.rc; do
  [ "$(cat "$rc")" = 0 ] || broken+=("${rc%.rc}.log")
done
if [ ${#broken[@]} -gt 0 ]; then
  echo "exit-destructors: ${#broken[@]} unit(s) did not compile with $CLANG, so they went unchecked:"
  for log in "${broken[@]}"; do grep -m 5 'error:' "$log" || tail -n 5 "$log"; done
  status=1
fi

# A site in a header is reported by every unit that includes it: each is named once, by its
# place in the tree and its declaration.
cat "$work"/*.log |
  sed -n 's/^\(.*\):\([0-9]*\):\([0-9]*\): warning: .*\[-Wexit-time-destructors\]$/\2 \3 \1/p' |
  sort -u >"$work/sites.raw"
: >"$work/sites"
while read -r line column file; do
  path=$(cd "$BUILD" && realpath -m "$file")
  case "$path" in
    "$BUILD"/* | "$ROOT"/*) ;;
    *) continue ;;
  esac
  code=$(sed -n "${line}p" "$path" | sed 's/^[[:space:]]*//')
  echo "${path#"$ROOT"/}:$line:$column: $code" >>"$work/sites"
done <"$work/sites.raw"
sites=$(sort -u "$work/sites" | tee "$work/sites.sorted" | wc -l)
if [ "$sites" -gt 0 ]; then
  echo "exit-destructors: $sites static object(s) that exit() destroys (hold each in base::NoDestructor):"
  cat "$work/sites.sorted"
  status=1
fi
[ $status -eq 0 ] && echo "exit-destructors: $units product units, no static object that exit() destroys"
exit $status
