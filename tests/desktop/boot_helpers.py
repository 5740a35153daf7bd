"""Helpers of the desktop tests that boot the service: the runtime's test peers
(tests/runtime/conftest.py: the real uv packed as its release archive, the loopback download
site, the two package indexes and the runtime harness), the environment that points the desktop
program at them, and a page prelude that records the progress the page shows."""
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Records every progress value the page shows, from the first moment of the document, in
# window.__bootSeen.
PROGRESS_OBSERVER = r"""
window.__bootSeen = [];
new MutationObserver(() => {
  const v = document.documentElement.dataset.progress;
  if (v !== undefined && window.__bootSeen[window.__bootSeen.length - 1] !== v) window.__bootSeen.push(v);
}).observe(document.documentElement, { attributes: true, attributeFilter: ["data-progress"] });
"""


def load(*names):
    """The runtime's conftest as a module; skips the calling test module when it or one of
    `names` is missing."""
    path = ROOT / "tests" / "runtime" / "conftest.py"
    if not path.exists():
        pytest.skip("the runtime's test peers are not in this tree", allow_module_level=True)
    found = importlib.util.spec_from_file_location("runtime_peers_conftest", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    if not all(hasattr(module, name) for name in names):
        pytest.skip("the runtime's test peers changed shape", allow_module_level=True)
    return module


def require_service_wheel(build_dir):
    build_dir = pathlib.Path(build_dir)
    if not list((build_dir / "resources" / "dist").glob("veltrane-*.whl")):
        pytest.skip("the service wheel is not part of this build")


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
