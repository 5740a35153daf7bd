"""A first start that reaches the running service, seen from the built-in page: start-up
progress held until frontend_ready and then shown, "server-ready", and the page's own request
to the service's /health on its port. The loopback download site and package indexes are the
runtime's test peers (tests/runtime/conftest.py), reused here."""
import hashlib
import importlib.util
import io
import pathlib
import signal
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

BODY = r"""
const seen = window.__bootSeen;
await until(() => document.documentElement.dataset.health !== undefined);
await report("boot", { progress: seen, boot: document.documentElement.dataset.boot,
                       health: document.documentElement.dataset.health,
                       healthText: document.getElementById("health").textContent });
"""

# Records every progress value the page shows, from the first moment of the document.
OBSERVER = r"""
window.__bootSeen = [];
new MutationObserver(() => {
  const v = document.documentElement.dataset.progress;
  if (v !== undefined && window.__bootSeen[window.__bootSeen.length - 1] !== v) window.__bootSeen.push(v);
}).observe(document.documentElement, { attributes: true, attributeFilter: ["data-progress"] });
"""


def runtime_peers():
    path = ROOT / "tests" / "runtime" / "conftest.py"
    if not path.exists():
        pytest.skip("the runtime's test peers are not in this tree")
    spec = importlib.util.spec_from_file_location("runtime_peers", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def uv_archive():
    uv = ROOT / ".venv-test" / "bin" / "uv"
    if not uv.exists():
        pytest.skip("uv is not installed in .venv-test")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        info = tar.gettarinfo(str(uv), arcname="uv-x86_64-unknown-linux-gnu/uv")
        info.uid = info.gid = 0
        with open(uv, "rb") as f:
            tar.addfile(info, f)
    data = buf.getvalue()
    return data, hashlib.sha256(data).hexdigest()


def test_first_start_reaches_the_page_and_the_page_reaches_the_service(launch, build_dir, tmp_path):
    build_dir = pathlib.Path(build_dir)
    wheels = build_dir / "service" / "index-wheels"
    if not list((build_dir / "resources" / "dist").glob("veltrane-*.whl")) or not wheels.exists():
        pytest.skip("the service wheel is not part of this build")
    fakes = runtime_peers()
    peers = fakes.Peers(uv_archive(), wheels)
    try:
        def environment(tmp, env):
            del env["VELTRANE_OVERRIDE_RESOURCE_DIR"]  # the build's runtime and wheel
            env.update({
                "UV_CACHE_DIR": str(tmp / "uv-cache"), "UV_NO_CONFIG": "1",
                "UV_DEFAULT_INDEX": peers.indexes.base + "/nothing/",
                "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": peers.download_base,
                "VELTRANE_OVERRIDE_UV_SHA256": peers.digest,
                "VELTRANE_OVERRIDE_INDEX_PRIMARY_URL": peers.primary.url,
                "VELTRANE_OVERRIDE_INDEX_FALLBACK_URL": peers.fallback.url,
                "VELTRANE_OVERRIDE_LOG_POLICY": "file,console",
            })
        program = launch(BODY, prepare=environment)
        script = program.script_file.read_text()
        program.script_file.write_text(OBSERVER + script)  # read once the window is created
        result = program.wait_report("boot", timeout=55)
        program.proc.send_signal(signal.SIGTERM)
        assert program.wait_exit(60) == 0
    finally:
        peers.close()
    assert result["boot"] == "ready"
    assert result["health"] == "200", result
    shown = [float(v) for v in result["progress"] if v != "null"]
    assert shown and shown == sorted(shown) and shown[-1] == 1.0
