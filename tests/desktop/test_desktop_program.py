"""End-to-end checks of the desktop program under Xvfb: the window and its page, the start-up
configuration object, the native commands and their refusals, and every way of stopping."""
import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import importlib.util
import pathlib

from repo_conftest import wait_until

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)
app_version, close_window, expected_machine_id = (_harness.app_version, _harness.close_window,
                                                  _harness.expected_machine_id)
pixel, screenshot, window_geometry = _harness.pixel, _harness.screenshot, _harness.window_geometry
RESIZED, tell_page_to_go_on = _harness.RESIZED, _harness.tell_page_to_go_on
_proc_file, _wait_for_main = _harness.proc_file, _harness.wait_for_signal_handlers

PAGE_BG = "131219"
ACCENT = "7C5CFF"


def test_window_shows_the_built_in_page_with_its_configuration(launch, display, build_dir, tmp_path):
    program = launch()
    ready = program.wait_report("ready")
    port = int(program.env["VELTRANE_OVERRIDE_SERVICE_PORT"])
    machine_id = expected_machine_id()
    host = socket.gethostname()
    assert ready["keys"] == ["apiPort", "isProduction", "cloudBaseUrl", "stripePublishableKey",
                             "posthogProjectKey", "machineId", "machineIdReadable", "appVersion",
                             "gitSha", "os", "arch", "hasDatasets"]
    config = ready["config"]
    assert len(config["gitSha"]) == 7
    assert config == {
        "apiPort": port, "isProduction": False, "cloudBaseUrl": "", "stripePublishableKey": "",
        "posthogProjectKey": "", "machineId": machine_id,
        "machineIdReadable": f"tester@{host}::{machine_id[:8]}", "appVersion": app_version(build_dir),
        "gitSha": config["gitSha"], "os": "linux", "arch": "x86_64", "hasDatasets": False,
    }
    stored = tmp_path / "data" / "com.veltrane.app" / "machine-id.json"
    assert stored.read_text() == json.dumps(
        {"machine_id": machine_id, "machine_id_readable": config["machineIdReadable"]}, separators=(",", ":"))

    # No window manager here: the window keeps its restored size, centred on the 1600x1000 screen.
    x, y, width, height, _ = window_geometry(display)
    assert (width, height) == (1400, 900)
    assert (x, y) == (100, 50)
    # Page and window background, the page's header bar, and outside the window; the first frames
    # after the page's last change may still be on their way, so the check repeats until it holds.
    expected = [PAGE_BG, ACCENT, "000000"]
    seen = []

    def painted():
        shot = screenshot(display, tmp_path / "window.png")
        seen[:] = [pixel(shot, x + 700, y + 880), pixel(shot, x + 700, y + 20), pixel(shot, 20, 20)]
        return seen == expected
    with contextlib.suppress(AssertionError):  # judged below, with the colours seen last
        wait_until(painted, "expected colours", 60, interval=0.1)
    assert seen == expected
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


def test_dataset_marker_reaches_the_configuration_and_records_stay_off_the_console_and_file(launch, tmp_path):
    def mark(tmp, env):
        folder = tmp / "cache" / "com.veltrane.app"
        folder.mkdir(parents=True)
        (folder / ".has-datasets").write_text("")
    # The program's own write policy: console and file off.
    program = launch(prepare=mark, extra_env={"VELTRANE_OVERRIDE_LOG_POLICY": ""})
    assert program.wait_report("ready")["config"]["hasDatasets"] is True
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    assert not (tmp_path / "data" / "com.veltrane.app" / "logs" / "veltrane.jsonl").exists()
    output = (tmp_path / "program.log").read_text(errors="replace")
    assert "DSK" not in output and "WBV" not in output, output


COMMANDS_BODY = r"""
const calls = [
  ["get_machine_id", {}], ["get_machine_id_readable", {}], ["posthog_initialize_machine", {}],
  ["frontend_ready", {}], ["check_python_setup", {}], ["start_python_server", {}],
  ["check_for_updates", {}], ["download_and_install_update", {}],
  ["signup", { email: "ana@example.test", name: null, roleDetail: "x" }],
  ["check_email", { email: "ana@example.test" }],
  ["check_email", {}], ["check_email", { email: 5 }], ["signup", { email: "a@b", role: 3 }],
  ["Get_machine_id", {}], ["nope", {}], ["get_machine_id", [1, 2]],
  ["plugin:log|log", { level: "bogus", message: "x" }],
  ["plugin:log|log", { level: "info", message: "hello from the page" }],
];
const results = [];
for (const [cmd, args] of calls) results.push([cmd, await settle(window.__VELTRANE__.core.invoke(cmd, args))]);
// The report line sorts keys, so the order the page received travels as a list.
const setup = await settle(window.__VELTRANE__.core.invoke("check_python_setup", {}));
results.push(["check_python_setup keys", { ok: true, value: setup.ok ? Object.keys(setup.value) : setup.error }]);
// The page's world has no way to the message handler; the bridge's own world holds it.
results.push(["page handler", { ok: true, value: typeof (window.webkit && window.webkit.messageHandlers
                                                           && window.webkit.messageHandlers.veltrane) }]);
await report("commands", results);
"""


def test_native_commands_answer_refuse_and_check_their_sender(launch):
    program = launch(COMMANDS_BODY)
    results = {}
    for name, r in _pairs(program.wait_report("commands")):
        results.setdefault(name, r)  # the first call of each name is the well-formed one
    machine_id = expected_machine_id()
    assert results["get_machine_id"] == {"ok": True, "value": machine_id}
    assert results["get_machine_id_readable"]["value"].startswith("tester@")
    assert results["posthog_initialize_machine"] == {"ok": True, "value": machine_id}
    assert results["frontend_ready"] == {"ok": True, "value": None}  # a second call changes nothing

    setup = results["check_python_setup"]
    assert setup["ok"], setup
    assert setup["value"] == {"python_installed": False, "uv_installed": False, "venv_created": False,
                              "wheel_installed": False, "python_path": None, "uv_path": None,
                              "venv_path": None}
    assert results["check_python_setup keys"]["value"] == [
        "python_installed", "uv_installed", "venv_created", "wheel_installed", "python_path", "uv_path",
        "venv_path"]
    assert results["start_python_server"]["ok"] is False
    assert isinstance(results["start_python_server"]["error"], str)
    for name in ("check_for_updates", "download_and_install_update"):
        assert results[name]["error"].startswith("Failed to build updater: ")
    for name in ("signup", "check_email"):
        error = results[name]["error"]
        assert set(error) == {"kind", "status", "message"} and error["message"]

    refusals = _pairs(program.wait_report("commands"))
    errors = [r["error"] for name, r in refusals if not r["ok"]]
    assert "invalid args `email` for command `check_email`: command check_email missing required key email" in errors
    assert "invalid args `email` for command `check_email`: invalid type: expected a string" in errors
    assert any("`role`" in e for e in errors if isinstance(e, str))
    assert "command Get_machine_id not found" in errors
    assert "command nope not found" in errors
    assert any(isinstance(e, str) and "must be an object" in e for e in errors)
    assert any(isinstance(e, str) and "`level`" in e for e in errors)
    assert results["page handler"]["value"] == "undefined"

    # The page's log call became a WBV record with the plug-in's formatted line.
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    records = [r for r in program.log_records() if r.get("sub") == "WBV"]
    assert any(re.fullmatch(r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview\]\[INFO\] hello from the page",
                            r["msg"]) and r["lvl"] == "I" and r["file"] == "webview" for r in records), records


def _pairs(results):
    return [(name, r) for name, r in results]


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "SIGTERM then SIGINT", "close window"])
def test_every_stop_request_takes_the_one_shutdown_path_and_exits_0(launch, display, how):
    program = launch()
    program.wait_report("ready")
    if how == "close window":
        *_, window_id = window_geometry(display)
        close_window(display, window_id)
    else:
        for name in how.split(" then "):
            program.proc.send_signal(getattr(signal, name))
            time.sleep(0.05)
    assert program.wait_exit(60) == 0
    messages = [r.get("msg", "") for r in program.log_records()]
    if how == "close window":
        assert any(m.startswith("Exit requested; shutting down") for m in messages), messages


# The page restarts only once the test has replaced the page script and says so.
RESTART_BODY = RESIZED + r"""
await window.__VELTRANE__.core.invoke("restart_app");"""


def test_restart_app_stops_in_order_and_starts_the_program_again(launch, display):
    program = launch(RESTART_BODY)
    first = program.wait_report("ready")
    # The program that comes back reads its page script again: this one only reports.
    program.script_file.write_text(program.script_file.read_text().replace(RESTART_BODY, ""))
    tell_page_to_go_on(display)
    second = program.wait_report("ready", count=2)
    assert second["timeOrigin"] != first["timeOrigin"]
    assert program.proc.poll() is None  # the same process, re-executed in place
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("when", ["after main begins", "after a restart"])
def test_a_signal_right_at_start_takes_the_shutdown_path(launch, display, sig, when):
    if when == "after main begins":
        program = launch()
    else:
        program = launch(RESTART_BODY)
        program.wait_report("ready")
        # The instance that comes back only reports, so the signal meets the first restart.
        program.script_file.write_text(program.script_file.read_text().replace(RESTART_BODY, ""))
        tell_page_to_go_on(display)
        # The re-executed image starts with the environment the first instance exported.
        wait_until(lambda: program.proc.poll() is not None
                   or b"VELTRANE_LOG_DIR=" in _proc_file(program.proc.pid, "environ"), "re-exec", 60, interval=0.001)
    _wait_for_main(program)
    time.sleep(0.005)
    program.proc.send_signal(sig)
    assert program.wait_exit() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_while_the_libraries_are_set_up_takes_the_shutdown_path(launch, build_dir, sig):
    """A signal that arrives before main, while the loader runs the libraries' constructors (a
    preloaded library's constructor sends it), is recorded and ends the program through the
    shutdown path with status 0, not by the signal's default action."""
    probe = pathlib.Path(build_dir) / "desktop" / "early_signal_probe.so"
    assert probe.exists(), f"the build has no {probe}"
    program = launch(extra_env={"LD_PRELOAD": str(probe), "EARLY_SIGNAL_PROBE": str(int(sig))})
    assert program.wait_exit() == 0, program.output()
    assert "Python interpreter never started, nothing to trigger" in [r.get("msg") for r in program.log_records()]


def test_program_exports_exactly_the_logging_c_interface(veltrane_program):
    out = subprocess.run(["nm", "-D", "--defined-only", str(veltrane_program)], capture_output=True,
                         text=True, check=True).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if " T " in line and "quennet_" in line)
    assert exported == sorted([
        "quennet_register", "quennet_free", "quennet_trace", "quennet_debug", "quennet_info",
        "quennet_warn", "quennet_error", "quennet_log_with_extra", "quennet_set_client_fields",
        "quennet_get_log_file_path", "quennet_get_archived_log_files", "quennet_clear_all_logs",
        "quennet_free_string"])


WHEEL_FETCH_BODY = r"""
const wheel = "/veltrane-" + window.__VELTRANE_CONFIG__.appVersion + "-py3-none-any.whl";
const answer = await fetch(wheel);
const bytes = new Uint8Array(await answer.arrayBuffer());
await report("wheel", { status: answer.status, size: bytes.length, head: Array.from(bytes.slice(0, 4)) });
"""


def test_the_page_fetches_the_service_wheel_at_its_path(launch, build_dir):
    program = launch(WHEEL_FETCH_BODY)
    got = program.wait_report("wheel")
    wheel = pathlib.Path(build_dir) / "resources" / "dist" / f"veltrane-{app_version(build_dir)}-py3-none-any.whl"
    assert got == {"status": 200, "size": wheel.stat().st_size, "head": list(wheel.read_bytes()[:4])}


def _no_identity_sources(tmp, env):
    (tmp / "idroot" / "etc" / "machine-id").unlink()
    (tmp / "data" / "com.veltrane.app").mkdir(parents=True, exist_ok=True)
    return tmp / "data" / "com.veltrane.app" / "machine-id.json"


def _long_id(path):
    path.write_text(json.dumps({"machine_id": "a" * 140000, "machine_id_readable": "x"}))


STORED_ID = "0123456789abcdef" * 4


@pytest.mark.parametrize("stored, kept", [
    (_long_id, False),
    (lambda path: os.mkfifo(path), False),
    (lambda path: path.symlink_to("/dev/zero"), False),
    (lambda path: path.write_text(json.dumps({"machine_id": "not-an-id-of-ours", "machine_id_readable": "x"})), False),
    (lambda path: path.write_text(json.dumps({"machine_id": STORED_ID, "machine_id_readable": "x"})), True),
], ids=["140000-character id", "FIFO", "link to /dev/zero", "id of another form", "the program's own record"])
def test_a_start_without_identity_sources_takes_only_a_stored_id_of_its_own_form(launch, stored, kept):
    """On a machine with no identity source the stored file is read back; whatever lies at its
    name, the start comes up, and an id that is not of the form the program makes is made anew."""
    program = launch(prepare=lambda tmp, env: stored(_no_identity_sources(tmp, env)))
    machine_id = program.wait_report("ready")["config"]["machineId"]
    assert re.fullmatch("[0-9a-f]{64}", machine_id), machine_id
    assert (machine_id == STORED_ID) == kept
