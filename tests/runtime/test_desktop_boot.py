"""The desktop program itself under Xvfb: first start to an answering embedded service, then
SIGTERM through the one shutdown path to exit code 0. Observed through the service's own
endpoints, the private environment on disk and the program's log file (test log policy)."""

import contextlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time
import urllib.request

import pytest

from repo_conftest import built_part, wait_until

IDENTIFIER = "com.veltrane.app"


@pytest.fixture
def program(build_dir):
    assert shutil.which("xvfb-run"), "xvfb-run is not installed (deps/base.apt lists it)"
    return built_part(build_dir / "desktop" / "veltrane", "the desktop program")


def _answer(port, path, read):
    """What read() makes of the service's answer at `path`, or nothing while it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=1) as r:
            return [read(r)]
    except OSError:
        return None


def wait_for_info(port, seconds):
    with contextlib.suppress(AssertionError):
        return wait_until(lambda: _answer(port, "/info", json.load), "info", seconds, interval=0.2)[0]
    return None


def wait_for_info_or_health(port, seconds):
    with contextlib.suppress(AssertionError):
        return wait_until(lambda: _answer(port, "/health", lambda r: r.status == 200), "health", seconds,
                          interval=0.2)[0]
    return False


# Bounds only: every wait ends as soon as what it waits for is there. A first start copies the
# runtime, downloads uv and installs the service, which on a loaded 2-core machine takes minutes.
FIRST_START_BOUND = 300


def wait_for_milestone(log, milestone, seconds=FIRST_START_BOUND):
    """Until the program's log file records the boot milestone."""
    with contextlib.suppress(AssertionError):
        return wait_until(lambda: f'"milestone":"{milestone}"' in (log.read_text() if log.exists() else ""),
                          f"milestone {milestone}", seconds, interval=0.1)
    return False


def program_pid(session):
    out = subprocess.run(["pgrep", "-s", str(session), "-x", "veltrane"], capture_output=True,
                         text=True).stdout.split()
    return int(out[0]) if out else None


def test_program_boots_the_service_and_stops_it_on_sigterm(program, box, tmp_path):
    box.env["VELTRANE_OVERRIDE_LOG_POLICY"] = "file"
    data = pathlib.Path(box.env["XDG_DATA_HOME"]) / IDENTIFIER
    p = subprocess.Popen(["xvfb-run", "-a", str(program)], env=box.env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        info = wait_for_info(box.port, FIRST_START_BOUND)
        assert info is not None, "the service never answered"
        log = data / "logs/veltrane.jsonl"
        # The boot sees the service healthy on its next poll.
        assert wait_for_milestone(log, "http_ready"), "the boot never saw the service healthy"
        pid = program_pid(p.pid)
        threads = {pathlib.Path(t, "comm").read_text().strip()
                   for t in pathlib.Path(f"/proc/{pid}/task").iterdir()}
        os.kill(pid, signal.SIGTERM)
        code = p.wait(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert code == 0
    assert "python-server" in threads
    assert info["embedded"] is True and info["build_stamp"]["RUNTIME_MODE"] == "embedded"
    assert info["pythonhome"] == str(data / "runtime/python/python")
    assert (data / "runtime/venv/.wheel-mark").exists()

    records = [json.loads(l) for l in log.read_text().splitlines()]
    msgs = [r.get("msg") for r in records]
    assert any(r.get("milestone") == "http_ready" for r in records)
    order = ["Triggering Python shutdown...", "Python shutdown triggered successfully",
             "Waiting for Python server to shutdown...", "Python server shutdown complete"]
    assert [m for m in msgs if m in order] == order


def test_program_abandons_a_service_that_ignores_the_trigger(program, box, own_resources, root_dir,
                                                             wheel_builder):
    version = next((own_resources / "dist").glob("*.whl")).name.split("-")[1]
    wheel_builder(root_dir / "tests/runtime/fakes/stubborn_service", "veltrane", "veltrane",
                  version, own_resources / "dist")
    box.env.update({"VELTRANE_OVERRIDE_RESOURCE_DIR": str(own_resources),
                    "VELTRANE_OVERRIDE_SHUTDOWN_DEADLINE_MS": "2000",
                    "VELTRANE_TEST_SERVICE_MODE": "ignore-trigger",
                    "VELTRANE_OVERRIDE_LOG_POLICY": "file"})
    p = subprocess.Popen(["xvfb-run", "-a", str(program)], env=box.env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for_info_or_health(box.port, FIRST_START_BOUND)
        # The boot keeps the service thread once it has seen the service healthy.
        log = pathlib.Path(box.env["XDG_DATA_HOME"]) / IDENTIFIER / "logs/veltrane.jsonl"
        assert wait_for_milestone(log, "http_ready"), "the boot never saw the service healthy"
        t0 = time.monotonic()
        os.kill(program_pid(p.pid), signal.SIGTERM)
        code = p.wait(timeout=60)
        took = time.monotonic() - t0
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    # Not before the deadline; that it ends at all is the bounded wait above.
    assert code == 0 and took >= 2
    assert "Python server shutdown timed out after 2s" in log.read_text()
