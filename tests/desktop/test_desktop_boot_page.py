"""A first start that reaches the running service, seen from the built-in page: start-up
progress held until frontend_ready and then shown, "server-ready", and the page's own request
to the service's /health on its port. The loopback download site and package indexes are the
runtime's test peers (tests/runtime/conftest.py), reused here."""
import importlib.util
import pathlib
import signal

import pytest

# A bound only: the first boot copies the runtime, downloads uv and installs the service, which
# takes minutes on a loaded 2-core machine; the wait ends as soon as the page reports.
BOOT_BOUND = 400

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _desktop_harness():
    found_spec = importlib.util.spec_from_file_location(
        "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
    module = importlib.util.module_from_spec(found_spec)
    found_spec.loader.exec_module(module)
    return module


_harness = _desktop_harness()
RESIZED, tell_page_to_go_on = _harness.RESIZED, _harness.tell_page_to_go_on

BODY = r"""
const seen = window.__bootSeen;
await until(() => document.documentElement.dataset.health !== undefined);
await report("boot", { progress: seen, boot: document.documentElement.dataset.boot,
                       health: document.documentElement.dataset.health,
                       healthText: document.getElementById("health").textContent });
"""

# The first instance then restarts the program once the test has replaced the page script (so
# that the next instance only reports) and says so.
RESTART = "\n" + RESIZED + r"""
await window.__VELTRANE__.core.invoke("restart_app");
"""

# Records every progress value the page shows, from the first moment of the document.
OBSERVER = r"""
window.__bootSeen = [];
new MutationObserver(() => {
  const v = document.documentElement.dataset.progress;
  if (v !== undefined && window.__bootSeen[window.__bootSeen.length - 1] !== v) window.__bootSeen.push(v);
}).observe(document.documentElement, { attributes: true, attributeFilter: ["data-progress"] });
"""


def _runtime_peers():
    path = ROOT / "tests" / "runtime" / "conftest.py"
    if not path.exists():
        pytest.skip("the runtime's test peers are not in this tree", allow_module_level=True)
    found_spec = importlib.util.spec_from_file_location("runtime_peers", path)
    module = importlib.util.module_from_spec(found_spec)
    found_spec.loader.exec_module(module)
    return module


# The runtime's fixtures: the real uv packed as its release archive, the loopback download site
# and the two package indexes that serve the service's dependency.
_fakes = _runtime_peers()
if not all(hasattr(_fakes, name) for name in ("uv_archive", "index_wheels", "peers")):
    pytest.skip("the runtime's test peers changed shape", allow_module_level=True)
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers


def test_start_reaches_the_page_and_the_page_reaches_the_service_also_after_restart(launch, build_dir, request,
                                                                                   display):
    build_dir = pathlib.Path(build_dir)
    if not list((build_dir / "resources" / "dist").glob("veltrane-*.whl")) or \
            not (build_dir / "service" / "index-wheels").exists():
        pytest.skip("the service wheel is not part of this build")
    peers = request.getfixturevalue("peers")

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
    program = launch(BODY + RESTART, prepare=environment, prelude=OBSERVER)
    result = program.wait_report("boot", timeout=BOOT_BOUND, boot=True)
    program.script_file.write_text(program.script_file.read_text().replace(RESTART, ""))
    tell_page_to_go_on(display)
    # restart_app stops the service in order, so the next instance boots it again on its port.
    again = program.wait_report("boot", count=2, timeout=BOOT_BOUND, boot=True)
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    assert again["boot"] == "ready" and again["health"] == "200", again
    assert result["boot"] == "ready"
    assert result["health"] == "200", result
    shown = [float(v) for v in result["progress"] if v != "null"]
    assert shown and shown == sorted(shown) and shown[-1] == 1.0
