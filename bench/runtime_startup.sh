#!/usr/bin/env bash
# Time from start to "server-ready" of the embedded runtime, on a first start (empty data
# folder: runtime copy, uv download from a loopback site, venv, install from a loopback index)
# and on warm starts (environment kept). Uses the runtime harness of a build tree.
#
#   bash bench/runtime_startup.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to the build folder of scripts/test.sh and scripts/run.sh: $VELTRANE_BUILD_DIR,
# else build/. RUNS defaults to 5.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-${VELTRANE_BUILD_DIR:-$ROOT/build}}
if [[ ! -x "$BUILD/bin/runtime-harness" ]]; then
  echo "runtime_startup.sh: no runtime harness in $BUILD (build it first, or pass the build folder)" >&2
  exit 2
fi
RUNS=${2:-5}
exec "$ROOT/.venv-test/bin/python" - "$ROOT" "$BUILD" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, tempfile, time, pathlib
root, build, runs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, str(root / "tests" / "runtime"))
import conftest as c  # the loopback download site and package indexes of the tests
import importlib.util
_top = importlib.util.spec_from_file_location("top_conftest", root / "conftest.py")
top = importlib.util.module_from_spec(_top)
_top.loader.exec_module(top)  # the port picker of the tests

uv = root / ".venv-test" / "bin" / "uv"
import hashlib, io, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
    tar.add(str(uv), arcname="uv-x86_64-unknown-linux-gnu/uv")
archive = (buf.getvalue(), hashlib.sha256(buf.getvalue()).hexdigest())
peers = c.Peers(archive, build / "service" / "index-wheels")
harness = build / "bin" / "runtime-harness"
resources = build / "resources"

def one(box):
    t0 = time.monotonic()
    p = subprocess.Popen([str(harness), "--resources", str(resources), "--data", str(box.data),
                          "--port", str(box.port), "--shutdown-after-ready"],
                         env=box.env, stdout=subprocess.PIPE, text=True)
    ready = None
    for line in p.stdout:
        if '"server-ready"' in line and ready is None:
            ready = time.monotonic() - t0
    p.wait()
    if ready is None:
        raise SystemExit("no server-ready")
    return ready

first, warm = [], []
for i in range(runs):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "home").mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELTRANE_", "UV_", "PYTHON"))}
        env.update({"HOME": str(tmp / "home"), "XDG_DATA_HOME": str(tmp / "home/data"),
                    "UV_CACHE_DIR": str(tmp / "uv-cache"), "UV_NO_CONFIG": "1",
                    "UV_DEFAULT_INDEX": peers.indexes.base + "/nothing/",
                    "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": peers.download_base,
                    "VELTRANE_OVERRIDE_UV_SHA256": peers.digest,
                    "VELTRANE_OVERRIDE_INDEX_PRIMARY_URL": peers.primary.url,
                    "VELTRANE_OVERRIDE_INDEX_FALLBACK_URL": peers.fallback.url,
                    "VELTRANE_OVERRIDE_SERVICE_PORT": str(top.pick_free_port())})
        box = c.Box(tmp, env)
        first.append(one(box))
        warm.append(one(box))
peers.close()
def show(name, xs):
    print(f"{name:12s} runs={len(xs)} median={statistics.median(xs)*1000:7.0f} ms  "
          f"min={min(xs)*1000:7.0f} ms  max={max(xs)*1000:7.0f} ms")
show("first start", first)
show("warm start", warm)
PY
