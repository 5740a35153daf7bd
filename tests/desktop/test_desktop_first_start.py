"""A first start that cannot finish, seen from the built-in page: the page learns the boot's
failure from the status command, shows its error text with the missing pieces of the Python
environment, and keeps a button for later tries, which brings the service up once the download
site answers. Also the pinned
uv digest that every build carries by default. The loopback download site, package indexes and
the runtime harness are the runtime's test peers (tests/runtime/conftest.py), reused here."""
import importlib.util
import pathlib
import re
import signal
import threading

import pytest

from repo_conftest import built_part, wait_until

_peers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_peers_spec)
_peers_spec.loader.exec_module(boot_helpers)
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers", "box", "harness", "resources",
                            "UV_PATH")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers
box, harness, resources = _fakes.box, _fakes.harness, _fakes.resources
_harness_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_harness_spec)
_harness_spec.loader.exec_module(_harness)
RESIZED, tell_page_to_go_on = _harness.RESIZED, _harness.tell_page_to_go_on

# Bounds only: the waits end as soon as the page reports. The set-up downloads uv and installs
# the service, minutes on a loaded machine.
REPORT_BOUND = 120
BOOT_BOUND = 400


class HeldSite:
    """The runtime's download site on a port that is bound but not listening, so every connection
    is refused until `answer` starts listening on that same port."""

    def __init__(self, site):
        self.httpd = type(site.httpd)(("127.0.0.1", 0), site.httpd.RequestHandlerClass,
                                      bind_and_activate=False)
        self.httpd.server_bind()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.serving = False

    def answer(self):
        self.httpd.server_activate()
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.serving = True

    def close(self):
        if self.serving:
            self.httpd.shutdown()
        self.httpd.server_close()


# Waits until the page has shown the boot's failure and reports what it showed; once
# the test has let the download site answer and said so, presses the button and reports how that
# set-up ended.
BODY = r"""
const root = document.documentElement;
const text = (id) => document.getElementById(id).textContent;
const shown = (id) => !document.getElementById(id).hidden;
const pieces = () => Object.fromEntries(
  [...document.querySelectorAll("#setup-pieces li")].map((li) => [li.dataset.piece, li.className]));
// Every phase the page went through, also those that one task set and replaced at once.
const phases = [];
new MutationObserver((records) => records.forEach((r) => r.oldValue !== null && phases.push(r.oldValue)))
  .observe(root, { attributes: true, attributeOldValue: true, attributeFilter: ["data-setup"] });
const button = document.getElementById("setup-run");
await until(() => root.dataset.setup === "failed");
await report("first", { phases: [...phases, root.dataset.setup], error: text("setup-error"), errorShown: shown("setup-error"),
                        pieces: pieces(), summary: text("setup-summary"), panel: shown("setup"),
                        button: text("setup-run"), disabled: button.disabled, service: text("health"),
                        seen: window.__bootSeen.slice() });
@GO_ON@
const before = window.__bootSeen.length;
button.click();
const running = root.dataset.setup;
await until(() => root.dataset.setup === "failed" || root.dataset.boot === "ready");
const second = { running: running, ready: root.dataset.boot === "ready", seen: window.__bootSeen.slice(before) };
await until(() => !second.ready || root.dataset.health !== undefined);
await report("second", { ...second, boot: root.dataset.boot, health: root.dataset.health,
                         panel: shown("setup"), status: text("status") });
""".replace("@GO_ON@", RESIZED)

MISSING_ALL_BUT_RUNTIME = {"python_installed": "present", "uv_installed": "missing",
                           "venv_created": "missing", "wheel_installed": "missing"}


def test_failed_first_start_shows_the_boots_error_then_a_press_starts_the_service(
        launch, build_dir, request, display):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    site = HeldSite(fakes.downloads)
    request.addfinalizer(site.close)

    def environment(tmp, env):
        boot_helpers.use_peers(fakes, tmp, env, site.base + "/astral-sh/uv/releases/download")
    program = launch(BODY, prepare=environment, prelude=boot_helpers.PROGRESS_OBSERVER)

    # The boot copied the runtime, then its download was refused; the page showed that failure
    # from the status command, without a set-up of its own.
    first = program.wait_report("first", timeout=REPORT_BOUND)
    assert first["phases"][:2] == ["running", "failed"], first
    assert first["panel"] and first["pieces"] == MISSING_ALL_BUT_RUNTIME, first
    assert first["summary"] == ("Missing: uv package manager, Virtual environment, "
                                "Application service package."), first
    assert first["errorShown"] and first["error"].startswith("Failed to download: "), first
    assert first["error"] != "Failed to download: ", first
    # The cause once, and advice that names the network.
    assert "network" in first["error"], first
    # Where no window can be seen (xvfb-run), the terminal says what the page says.
    terminal = wait_until(lambda: "Veltrane: the window says" in program.output() and program.output(),
                          "the terminal's account of the failure", REPORT_BOUND, alive=program.proc)
    assert (f"Veltrane: start-up has stopped. Downloading the uv package manager failed: "
            f"{first['error']}\n") in terminal, terminal
    assert '"Try again"' in terminal, terminal
    assert first["service"] == "not running", first
    assert first["button"] == "Try again" and not first["disabled"], first
    assert first["seen"] and float(first["seen"][-1]) < 0.9, first
    assert not fakes.downloads.requests  # nothing reached the site

    site.answer()
    tell_page_to_go_on(display)
    second = program.wait_report("second", timeout=BOOT_BOUND)
    assert second["ready"], second
    assert second["boot"] == "ready" and second["health"] == "200", second
    assert not second["panel"] and second["status"] == "The application service is ready.", second
    # The set-up's own progress reached the page, up to the set-up's last value.
    assert max(float(v) for v in second["seen"]) == pytest.approx(0.9, abs=1e-6), second
    assert fakes.downloads.requests == [_fakes.UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


def _compiled_uv_digest(build_dir):
    header = built_part(pathlib.Path(build_dir) / "generated" / "veltrane" / "settings_generated.h",
                        "the settings header")
    found = re.search(r'X\(UV_SHA256, "([^"]*)"\)', header.read_text())
    assert found, "UV_SHA256 missing from the settings header"
    return found.group(1)


def test_builds_carry_the_pinned_uv_digest_and_another_archive_stops_the_set_up(
        box, harness, resources, peers, build_dir):
    pinned = _compiled_uv_digest(build_dir)
    assert re.fullmatch(r"[0-9a-f]{64}", pinned), pinned
    # The test site's archive is not the published one: with the default digest it is refused.
    del box.env["VELTRANE_OVERRIDE_UV_SHA256"]
    run = box.run(harness, resources, "--shutdown-after-ready")
    issues = run.analytics("boot:failed")
    assert [i["message"] for i in issues] == [
        f"python_setup_failed: UV archive checksum mismatch: expected {pinned}, got {peers.digest}"]
    assert run.events("server-ready") == []
    runtime = box.data / "runtime"
    assert not (runtime / "uv").exists() and not (runtime / "downloads" / "uv.tar.gz").exists()
