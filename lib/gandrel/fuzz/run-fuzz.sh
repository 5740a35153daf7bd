#!/usr/bin/env bash
# Builds the model-file decoder's libFuzzer target with clang and runs it for a while (default
# 60 s), seeded with a few hand-made files: bash lib/gandrel/fuzz/run-fuzz.sh [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD="${VELTRANE_FUZZ_BUILD_DIR:-$ROOT/build-gandrel-fuzz}"
SECONDS_TO_RUN="${1:-60}"
bash "$ROOT/scripts/fuzz-build.sh" "$BUILD" gandrel_model_file_fuzz

CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
/usr/bin/python3.11 - "$CORPUS" <<'PY'
import struct, sys, pathlib
out = pathlib.Path(sys.argv[1])
params = struct.pack("<QQdQ", 3, 2, 0.1, 5)
def matrix(rows):
    b = b"\x01" + struct.pack("<Q", len(rows))
    for r in rows:
        b += struct.pack("<Q", len(r)) + struct.pack(f"<{len(r)}d", *r)
    return b
(out / "unfitted").write_bytes(params + b"\x00\x00")
(out / "fitted").write_bytes(params + matrix([[1, 2], [3, 4], [5, 6], [7, 8]])
                             + matrix([[0, 0, 1], [1, 0, 0], [0, 1, 0], [1, 1, 1]]))
(out / "broadcast").write_bytes(params + b"\x00" + matrix([[1, 2, 3], [4], [5, 6, 7]]))
# A matrix with an empty row: once copied through a null pointer.
(out / "empty-row").write_bytes(params + b"\x00" + matrix([[1, 2, 3], [], [5, 6, 7]]))
PY
"$BUILD/lib/gandrel/fuzz/gandrel_model_file_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS"
