"""Helpers of the desktop tests that boot the service: the runtime's test peers
(tests/runtime/conftest.py: the real uv packed as its release archive, the loopback download
site, the two package indexes and the runtime harness), the environment that points the desktop
program at them, and a page prelude that records the progress the page shows."""
import fcntl
import importlib.util
import os
import pathlib
import socket

import pytest

from repo_conftest import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What a non-production build listens on when no override is given.
BUILD_PORT = 8743

# Records every progress value the page shows, from the first moment of the document, in
# window.__bootSeen.
PROGRESS_OBSERVER = r"""
window.__bootSeen = [];
new MutationObserver(() => {
  const v = document.documentElement.dataset.progress;
  if (v !== undefined && window.__bootSeen[window.__bootSeen.length - 1] !== v) window.__bootSeen.push(v);
}).observe(document.documentElement, { attributes: true, attributeFilter: ["data-progress"] });
"""


# Records every distinct screen the page shows, from its first moment, in window.__shown, each
# with its time `t` (performance.now()).
SCREEN_RECORDER = PROGRESS_OBSERVER + r"""
window.__shown = [];
(function () {
  const snap = () => {
    const g = (id) => document.getElementById(id);
    if (!g("status") || !g("setup-run")) return;
    const screen = {
      heading: g("heading") ? g("heading").textContent : "", status: g("status").textContent,
      service: g("health").textContent,
      panel: !g("setup").hidden,
      title: g("setup").hidden ? "" : g("setup-title").textContent, summary: g("setup").hidden ? "" : g("setup-summary").textContent,
      state: g("setup").hidden ? "" : g("setup-state").textContent,
      error: g("setup-error").hidden ? "" : g("setup-error").textContent,
      advice: g("setup").hidden || !g("setup-advice") ? "" : g("setup-advice").textContent,
      button: g("setup").hidden ? "" : g("setup-run").textContent + (g("setup-run").disabled ? " (disabled)" : ""),
    };
    const last = window.__shown[window.__shown.length - 1];
    const { t, ...before } = last || {};
    if (!last || JSON.stringify(before) !== JSON.stringify(screen))
      window.__shown.push({ ...screen, t: Math.round(performance.now()) });
  };
  window.__snap = snap;
  document.addEventListener("DOMContentLoaded", () => {
    snap();
    new MutationObserver(snap).observe(document.body, { subtree: true, childList: true, characterData: true,
                                                        attributes: true });
  });
})();
"""


def load(*names):
    """The runtime's conftest as a module, which must hold every one of `names`."""
    path = ROOT / "tests" / "runtime" / "conftest.py"
    found = importlib.util.spec_from_file_location("runtime_peers_conftest", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    missing = [name for name in names if not hasattr(module, name)]
    assert not missing, f"the runtime's test peers lack {missing}"
    return module


def require_service_wheel(build_dir):
    build_dir = pathlib.Path(build_dir)
    if not list((build_dir / "resources" / "dist").glob("veltrane-*.whl")):
        pytest.fail(f"the service wheel is missing from the build ({build_dir}/resources/dist): "
                    "every build makes it")


def use_peers(peers, tmp, env, download_base=None):
    """Points a launch's environment at the build's runtime and wheel and at the peers; uv's
    own public index is replaced by a loopback page that knows no project."""
    del env["VELTRANE_OVERRIDE_RESOURCE_DIR"]
    env.update({
        "UV_CACHE_DIR": str(tmp / "uv-cache"), "UV_NO_CONFIG": "1",
        "UV_DEFAULT_INDEX": peers.indexes.base + "/nothing/",
        "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": download_base or peers.download_base,
        "VELTRANE_OVERRIDE_UV_SHA256": peers.digest,
        "VELTRANE_OVERRIDE_INDEX_PRIMARY_URL": peers.primary.url,
        "VELTRANE_OVERRIDE_INDEX_FALLBACK_URL": peers.fallback.url,
    })


def _open_shared_lock(path):
    """A lock file every user of the machine shares (the port is the machine's): whoever makes it
    leaves it writable for all, and a user who cannot write one made by another locks it open for
    reading, which flock allows as well."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o666)
        try:
            os.fchmod(fd, 0o666)
        except PermissionError:
            pass
    except PermissionError:
        fd = os.open(path, os.O_RDONLY)
    return fd


@pytest.fixture
def build_port():
    """The build's own service port, held by this test alone: a lock that every test without the
    port override takes, then a wait until no earlier program still listens there."""
    lock = _open_shared_lock("/tmp/veltrane-build-port.lock")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        def free():
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", BUILD_PORT))
                    return True
                except OSError:
                    return False
        wait_until(free, f"free port {BUILD_PORT} (it stays taken by another program)", 60, interval=0.5)
        yield BUILD_PORT
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
