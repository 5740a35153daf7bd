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

_peers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_peers_spec)
_peers_spec.loader.exec_module(boot_helpers)
# The runtime's fixtures: the real uv packed as its release archive, the loopback download site
# and the two package indexes that serve the service's dependency.
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers


def test_start_reaches_the_page_and_the_page_reaches_the_service_also_after_restart(launch, build_dir, request,
                                                                                   display):
    boot_helpers.require_service_wheel(build_dir)
    peers = request.getfixturevalue("peers")

    def environment(tmp, env):
        boot_helpers.use_peers(peers, tmp, env)
        env["VELTRANE_OVERRIDE_LOG_POLICY"] = "file,console"
    program = launch(BODY + RESTART, prepare=environment, prelude=boot_helpers.PROGRESS_OBSERVER)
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
