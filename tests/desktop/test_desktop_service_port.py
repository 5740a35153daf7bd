"""The service port on the built-in page: another program on the port (one that says it is fine,
one that answers 503, one that takes the connection and never answers) is never taken for the
program's own service; the page names the port within seconds of the service thread's end and
keeps "Try again" with what to do; the program's own service, known by its socket, is shown as
answering on its port. The loopback download site
and package indexes are the runtime's test peers (tests/runtime/conftest.py), reused here."""
import datetime
import importlib.util
import pathlib
import re
import signal
import time

import pytest

from repo_conftest import wait_until

_peers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_peers_spec)
_peers_spec.loader.exec_module(boot_helpers)
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers", "PortHolder", "HOLDERS")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers
build_port = boot_helpers.build_port
_harness_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_harness_spec)
_harness_spec.loader.exec_module(_harness)

# A bound only: the waits end as soon as the page reports; a first start sets the environment up.
BOOT_BOUND = 240
# How soon after its service thread has ended the page must show why.
SHOWN_WITHIN_SECS = 5

# Reports the screens until the start settles (ready or stopped); then, once the test says so,
# presses the button and reports the screens until it settles again.
SETTLE_PRESS_SETTLE = r"""
const root = document.documentElement;
const settled = () => root.dataset.boot === "ready" || root.dataset.setup === "failed";
await until(() => settled() && (root.dataset.boot !== "ready" || root.dataset.health !== undefined));
window.__snap();
await report("first", { boot: root.dataset.boot, shown: window.__shown.slice() });
@GO_ON@
const from = window.__shown.length;
document.getElementById("setup-run").click();
await until(() => root.dataset.setup !== "failed");
await until(settled);
window.__snap();
await report("again", { boot: root.dataset.boot, shown: window.__shown.slice(from) });
""".replace("@GO_ON@", _harness.RESIZED)


def _reason(port):
    return f"The application service could not start: port {port} is in use by another program."


def _service_ends(program, near):
    """Wall-clock times (s) at which the program's service thread found its port taken. The log
    gives the local time of day; the date is that of `near` (a wall-clock time close to them)."""
    day = datetime.datetime.fromtimestamp(near).replace(hour=0, minute=0, second=0, microsecond=0)
    ends = []
    for r in program.log_records():
        if r.get("msg") != "Python server error: OSError: [Errno 98] Address already in use":
            continue
        clock = datetime.time.fromisoformat(r["ts"])
        at = datetime.datetime.combine(day.date(), clock).timestamp()
        ends.append(at - 86400 if at > near + 43200 else at)
    return ends


def _wait_records(program, matches):
    """The program's log records that match, once there is one (the writer is asynchronous)."""
    return wait_until(lambda: [r for r in program.log_records() if matches(r)], "such record", BOOT_BOUND)


def _assert_stopped_in_time(program, shown, port):
    """The settled screen names the port and keeps the button; no screen before it said ready;
    it came within SHOWN_WITHIN_SECS of the last end of the service thread before it."""
    failed = shown[-1]
    assert failed["heading"] == "Stopped" and failed["status"] == "Start-up has stopped.", failed
    assert failed["error"] == _reason(port), failed
    assert failed["button"] == "Try again" and failed["service"] == "not running", failed
    assert failed["advice"] == (f'Quit the other program that uses port {port}, then press '
                                f'"Try again".'), failed
    assert not [s for s in shown if "ready" in s["status"] or s["heading"] == "Ready"], shown
    time_origin = program.wait_report("ready")["timeOrigin"]
    first_shown = (time_origin + next(s["t"] for s in shown if s["error"] == failed["error"])) / 1000
    ends = [t for t in _service_ends(program, first_shown) if t <= first_shown]
    assert ends, (first_shown, _service_ends(program, first_shown))
    assert first_shown - ends[-1] <= SHOWN_WITHIN_SECS, (first_shown - ends[-1], shown)


def _start_on_held_port(launch, fakes, port):
    def environment(tmp, env):
        boot_helpers.use_peers(fakes, tmp, env)
        if port == boot_helpers.BUILD_PORT:
            del env["VELTRANE_OVERRIDE_SERVICE_PORT"]  # the build's own port, through the plug-in
        else:
            env["VELTRANE_OVERRIDE_SERVICE_PORT"] = str(port)
    return launch(SETTLE_PRESS_SETTLE, prelude=boot_helpers.SCREEN_RECORDER, prepare=environment)


def _check_held_port(program, port, display):
    first = program.wait_report("first", timeout=BOOT_BOUND)
    assert first["boot"] != "ready", first
    _assert_stopped_in_time(program, first["shown"], port)

    _harness.tell_page_to_go_on(display)
    again = program.wait_report("again", timeout=BOOT_BOUND)
    assert again["boot"] != "ready", again
    _assert_stopped_in_time(program, again["shown"], port)
    assert "Attempt 2 failed" in again["shown"][-1]["state"], again["shown"][-1]
    # Nor did the boot take the other program's answer: it ended with the same reason (after its
    # health request in flight, which a silent holder holds to its time-out).
    ended = _wait_records(program, lambda r: r.get("msg", "").startswith("The application service"))
    assert [r["msg"] for r in ended] == [_reason(port)]
    assert not [r for r in program.log_records() if r.get("milestone") == "http_ready"]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


@pytest.mark.parametrize("holder", ["healthy", "healthy-late", "unavailable", "silent"])
def test_a_port_held_by_another_program_is_named_at_once_and_try_again_stays(
        holder, launch, build_dir, request, display, free_port):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    port = free_port()
    held = _fakes.PortHolder(port, *_fakes.HOLDERS[holder])
    request.addfinalizer(held.close)
    _check_held_port(_start_on_held_port(launch, fakes, port), port, display)


def test_another_program_on_the_build_port_is_not_taken_for_the_service(
        launch, build_dir, request, display, build_port):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    held = _fakes.PortHolder(build_port, *_fakes.HOLDERS["healthy"])
    request.addfinalizer(held.close)
    # Whether the boot or the page asks the holder at all depends on how soon the service thread
    # ends (a wait that already knows of the end asks nobody); what any answer must never do is
    # make the program say ready, which the screens and the records show.
    _check_held_port(_start_on_held_port(launch, fakes, build_port), build_port, display)


READY = r"""
const root = document.documentElement;
await until(() => root.dataset.boot === "ready" && root.dataset.health !== undefined);
window.__snap();
await report("served", { shown: window.__shown.slice() });
"""


def test_the_programs_own_service_is_ready_under_a_heading_that_says_so(launch, build_dir, request):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    program = launch(READY, prelude=boot_helpers.SCREEN_RECORDER,
                     prepare=lambda tmp, env: boot_helpers.use_peers(fakes, tmp, env))
    shown = program.wait_report("served", timeout=BOOT_BOUND)["shown"]
    assert shown[0]["heading"] == "Starting up", shown[0]
    ready = shown[-1]
    assert ready["heading"] == "Ready" and ready["status"] == "The application service is ready.", ready
    # The answer in words, with the port it came from.
    assert re.fullmatch(r"answering on port \d+", ready["service"]), ready
    _wait_records(program, lambda r: r.get("milestone") == "http_ready")
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
