"""The whole boot with the real uv and the real CPython: first start, later starts, repairs,
failures, and the orderly shutdown. The harness prints page events, analytics reports and
log records as JSON lines."""

import hashlib
import json
import pathlib
import subprocess
import sys
import urllib.request
import zipfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
UV_PATH = "/astral-sh/uv/releases/download/0.9.2/uv-x86_64-unknown-linux-gnu.tar.gz"


def thread_names(pid):
    """The names of a process's threads; one that ends between the listing and the read of its
    name is simply gone."""
    names = set()
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            names.add((task / "comm").read_text().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


def test_thread_names_of_a_process_whose_threads_come_and_go():
    churn = subprocess.Popen([sys.executable, "-c", """
import threading, time
print("ready", flush=True)
while True:
    threading.Thread(target=time.sleep, args=(0.0001,), name="short").start()
"""], stdout=subprocess.PIPE, text=True)
    try:
        assert churn.stdout.readline() == "ready\n"
        main = pathlib.Path(f"/proc/{churn.pid}/comm").read_text().strip()
        # Threads end all the time here, some between a listing and the read of a name.
        for _ in range(2000):
            assert main in thread_names(churn.pid)
    finally:
        churn.kill()
        churn.wait()


def service_answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


def first_start(box, harness, resources, *args):
    return box.run(harness, resources, "--shutdown-after-ready", *args)


def test_first_start_sets_everything_up_and_serves(box, harness, resources, peers, tmp_path):
    # Indexes that know no project, as a public index knows none of ours: the shipped wheel
    # carries all its code and names no dependency, so its installation needs nothing from them.
    (tmp_path / "empty").mkdir()
    peers.primary.wheel_dir = peers.fallback.wheel_dir = tmp_path / "empty"
    wheel = next((resources / "dist").glob("*.whl"))
    with zipfile.ZipFile(wheel) as zf:
        meta = zf.read(next(n for n in zf.namelist() if n.endswith(".dist-info/METADATA")))
    assert b"Requires-Dist" not in meta
    run = first_start(box, harness, resources)
    d = box.data / "runtime"
    assert run.events("server-ready") == [None]
    assert run.progress[0] == 0.0 and run.progress[-2:] == [0.9, 1.0]
    assert run.progress == sorted(run.progress)
    assert [p for p in run.progress if 0.05 < p < 0.15]  # per received chunk, length announced
    assert (d / "python/python/bin/python3").exists()
    assert (d / "uv/uv-x86_64-unknown-linux-gnu/uv").exists()
    assert list((d / "downloads").iterdir()) == []
    mark = (d / "venv/.wheel-mark").read_text()
    assert mark == hashlib.sha256(wheel.read_bytes()).hexdigest()
    done = run.analytics("boot:completed")
    assert len(done) == 1 and all(done[0][k] >= 0 for k in ("copy_python_ms", "install_wheel_ms"))
    assert peers.primary.hits + peers.fallback.hits == 0  # uv was the only download
    assert run.lines[-1]["shutdown"] == "done"
    assert run.has_log("Python server shutdown complete")


def test_installation_goes_through_the_configured_index(box, harness, indexed_resources, peers):
    run = first_start(box, harness, indexed_resources)
    assert run.events("server-ready") == [None]
    assert peers.primary.hits > 0 and peers.fallback.hits == 0
    assert not [r for r in peers.indexes.requests if r.startswith("/nothing/")]  # uv's default
    site = next((box.data / "runtime/venv/lib").glob("python3.*")) / "site-packages"
    assert "the test index" in (site / "veltrane_index_probe" / "__init__.py").read_text()


def wheel_of(resources):
    return next((resources / "dist").glob("*.whl"))


def test_later_start_keeps_an_unchanged_environment(box, harness, resources, peers):
    first_start(box, harness, resources)
    hits = peers.primary.hits + peers.fallback.hits
    run = first_start(box, harness, resources)
    assert run.progress == [0.05, 0.15, 0.2, 0.9, 0.9, 1.0]
    assert run.has_log("Python runtime and app versions match")
    done = run.analytics("boot:completed")[0]
    assert [done[k] for k in ("copy_python_ms", "download_uv_ms", "create_venv_ms",
                              "install_wheel_ms")] == [0, 0, 0, 0]
    assert peers.primary.hits + peers.fallback.hits == hits  # nothing installed again
    assert run.events("server-ready") == [None]


def test_changed_wheel_is_reinstalled(box, harness, own_resources, peers):
    first_start(box, harness, own_resources)
    wheel = wheel_of(own_resources)
    with zipfile.ZipFile(wheel, "a") as zf:  # same version, other bytes
        zf.writestr("veltrane/extra.txt", "changed")
    run = first_start(box, harness, own_resources)
    assert run.has_log("Bundled wheel hash mismatch - will reinstall")
    assert run.has_log("Bundled wheel is newer, reinstalling...")
    assert run.has_log("Wheel reinstalled successfully")
    mark = (box.data / "runtime/venv/.wheel-mark").read_text()
    assert mark == hashlib.sha256(wheel.read_bytes()).hexdigest()
    assert run.events("server-ready") == [None]


def test_other_package_version_is_reinstalled(box, harness, own_resources, peers):
    first_start(box, harness, own_resources)
    wheel = wheel_of(own_resources)
    version = wheel.name.split("-")[1]
    site = next((box.data / "runtime/venv/lib").glob("python3.*")) / "site-packages"
    meta = next(site.glob("veltrane-*.dist-info")) / "METADATA"
    text = meta.read_text().replace(f"Version: {version}", "Version: 0.0.1")
    meta.unlink()  # uv links installed files to its cache: replace the file, never edit it
    meta.write_text(text)
    run = first_start(box, harness, own_resources)
    assert run.has_log(f"App version mismatch: installed 0.0.1, current {version}")
    assert run.has_log("App version mismatch detected, reinstalling wheel...")
    assert run.events("server-ready") == [None]


def test_other_runtime_version_remakes_the_environment(box, harness, resources, peers):
    first_start(box, harness, resources)
    python = box.data / "runtime/venv/bin/python"
    (python.parent / "python-real").symlink_to(python.readlink())
    python.unlink()
    python.write_text('#!/bin/sh\ncase "$2" in *version_info*) echo 3.13; exit 0;; esac\n'
                      'exec "$(dirname "$0")/python-real" "$@"\n')
    python.chmod(0o755)
    uv_before = (box.data / "runtime/uv").stat().st_mtime_ns
    run = first_start(box, harness, resources)
    assert run.has_log("Python runtime mismatch: venv has 3.13, app expects 3.11")
    assert run.has_log("Python runtime version mismatch detected, recreating environment...")
    assert run.has_log("Environment recreated successfully with new Python version")
    assert not python.is_symlink() or python.resolve().exists()
    assert (box.data / "runtime/uv").stat().st_mtime_ns == uv_before
    assert run.events("server-ready") == [None]


@pytest.mark.parametrize("case", ["no_wheel", "bad_digest", "download_404", "both_indexes_fail"])
def test_failures_end_the_boot_with_their_texts(case, box, harness, indexed_resources, peers):
    own_resources = indexed_resources  # its wheel needs the index, so failing indexes fail it
    expected = {
        "no_wheel": ("wheel_not_found", None),
        "bad_digest": ("python_setup_failed: UV archive checksum mismatch", None),
        "download_404": ("python_setup_failed: Download failed with status: 404 Not Found", None),
        "both_indexes_fail": ("python_setup_failed: UV pip install failed with index "
                              + peers.fallback.url, None),
    }[case]
    if case == "no_wheel":
        wheel_of(own_resources).unlink()
    elif case == "bad_digest":
        box.env["VELTRANE_OVERRIDE_UV_SHA256"] = "0" * 64
    elif case == "download_404":
        peers.downloads.routes.clear()
    else:
        peers.primary.mode = peers.fallback.mode = "error"
    run = first_start(box, harness, own_resources)
    issues = run.analytics("boot:failed")
    assert len(issues) == 1 and issues[0]["stage"] == "python_setup"
    assert issues[0]["message"].startswith(expected[0])
    assert run.events("server-ready") == []
    assert run.has_log("Setup failed, cannot start server") == (case != "no_wheel")
    d = box.data / "runtime"
    if case in ("bad_digest", "download_404"):
        assert not (d / "uv").exists() and not (d / "downloads/uv.tar.gz").exists()
    if case == "both_indexes_fail":
        assert not (d / "venv/.wheel-mark").exists()


def test_failing_first_index_falls_back_to_the_second(box, harness, indexed_resources, peers):
    peers.primary.mode = "error"
    run = first_start(box, harness, indexed_resources)
    warn = [m for m in run.logs(1) if m.startswith("Pyx index failed: ")]
    assert len(warn) == 1
    assert f"UV pip install failed with index {peers.primary.url}: " in warn[0]
    assert warn[0].endswith(f"Falling back to PyPI: {peers.fallback.url}")
    assert peers.fallback.hits > 0
    assert run.events("server-ready") == [None]


def test_service_that_ignores_the_trigger_is_abandoned_after_the_deadline(
        box, harness, own_resources, wheel_builder):
    version = wheel_of(own_resources).name.split("-")[1]
    wheel_builder(HERE / "fakes" / "stubborn_service", "veltrane", "veltrane", version,
                  own_resources / "dist")
    box.env["VELTRANE_TEST_SERVICE_MODE"] = "ignore-trigger"
    run = first_start(box, harness, own_resources, "--shutdown-deadline-ms", "2000")
    assert run.events("server-ready") == [None]
    assert run.has_log("Python shutdown triggered successfully")
    assert run.has_log("Python server shutdown timed out after 2s")
    assert 2000 <= run.lines[-1]["elapsed_ms"] < 10000


def test_the_boot_time_is_in_the_process_environment_for_native_code_and_children(
        box, harness, own_resources, wheel_builder, tmp_path):
    import re
    version = wheel_of(own_resources).name.split("-")[1]
    wheel_builder(HERE / "fakes" / "environment_service", "veltrane", "veltrane", version,
                  own_resources / "dist")
    report = tmp_path / "seen.json"
    box.env["VELTRANE_TEST_ENV_REPORT"] = str(report)
    run = first_start(box, harness, own_resources)
    assert run.events("server-ready") == [None]
    seen = json.loads(report.read_text())
    # One value everywhere: os.environ, the C library's getenv in the service's process, and a
    # child the service started; three decimals.
    assert re.fullmatch(r"\d+\.\d{3}", seen["os_environ"]), seen
    assert seen["getenv"] == seen["os_environ"] and seen["child"] == seen["os_environ"], seen


def test_entrypoint_error_is_reported_and_the_thread_ends(box, harness, own_resources,
                                                          wheel_builder):
    version = wheel_of(own_resources).name.split("-")[1]
    wheel_builder(HERE / "fakes" / "stubborn_service", "veltrane", "veltrane", version,
                  own_resources / "dist")
    box.env["VELTRANE_TEST_SERVICE_MODE"] = "raise"
    # The service thread fails after the command answered; its record and its report follow.
    run = box.run_until(harness, own_resources,
                        lambda lines: any(l.get("analytics") == "boot:failed" for l in lines),
                        "--command", "setup")
    assert run.has_log("Python server error: RuntimeError: service cannot start")
    issues = run.analytics("boot:failed")
    assert [i["stage"] for i in issues] == ["python_entrypoint"]
    assert issues[0]["message"] == "entrypoint_error: RuntimeError: service cannot start"


def test_commands_answer_as_the_page_expects(box, harness, resources, peers):
    empty = box.run(harness, resources, "--command", "status").lines[-1]["result"]
    assert list(empty) == ["python_installed", "uv_installed", "venv_created", "wheel_installed",
                           "python_path", "uv_path", "venv_path"]
    assert set(empty.values()) == {False, None}

    setup = box.run(harness, resources, "--command", "setup", "--shutdown-after-ready")
    assert {"result": None} in setup.lines
    assert setup.progress[-1] == 0.9 and 1.0 not in setup.progress
    assert setup.events("server-ready") == []
    # the service thread was detached: shutdown asks it to stop but does not wait for it
    assert not setup.has_log("Waiting for Python server to shutdown...")

    full = box.run(harness, resources, "--command", "status").lines[-1]["result"]
    assert all(full[k] for k in ("python_installed", "uv_installed", "venv_created",
                                 "wheel_installed"))
    assert full["venv_path"] == str(box.data / "runtime/venv")

    # The shutdown meets a service that answers, however long its start takes here.
    start = box.run_until(harness, resources, lambda lines: service_answers(box.port),
                          "--command", "start")
    assert {"result": None} in start.lines
    assert start.has_log("Python shutdown triggered successfully")


def test_service_runs_embedded_with_published_modules_and_websocket(box, harness, resources,
                                                                   build_dir):
    import base64
    import json
    import os
    import re
    import socket
    import urllib.request

    first_start(box, harness, resources)  # set up once
    cmd = [str(harness), "--resources", str(resources), "--data", str(box.data),
           "--port", str(box.port), "--wait-stdin", "--start-again"]
    p = subprocess.Popen(cmd, env=box.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in p.stdout:
            if line.startswith("{"):
                lines.append(json.loads(line))
            if '"second_start"' in line:
                second = json.loads(line)["second_start"]
                break
        with urllib.request.urlopen(f"http://127.0.0.1:{box.port}/info", timeout=5) as r:
            info = json.load(r)
        threads = thread_names(p.pid)
        with socket.create_connection(("127.0.0.1", box.port), timeout=5) as s:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            mask = b"\x01\x02\x03\x04"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"hello"))
            s.sendall(bytes([0x81, 0x80 | 5]) + mask + payload)
            echo = s.recv(64)
    finally:
        p.stdin.close()
        p.wait(timeout=30)
    # Beside this run's running service the command answers null and starts nothing: one
    # service thread, started once, which never met its port taken.
    assert second is None
    assert [l["log"] for l in lines if l.get("log") == "Starting Python thread..."] == [
        "Starting Python thread..."]
    assert not [l for l in lines if str(l.get("log", "")).startswith("Python server error")]
    assert b" 101 " in head.split(b"\r\n")[0]
    assert echo == bytes([0x81, 5]) + b"hello"
    assert "python-server" in threads
    assert info["embedded"] is True
    assert info["sys_path_0"].endswith("runtime/venv/lib/python3.11/site-packages")
    assert info["pythonhome"] == str(box.data / "runtime/python/python")
    # The boot's time reached the service's os.environ, with three decimals, taken before the
    # service started: no later than the end of the boot.
    assert re.fullmatch(r"\d+\.\d{3}", info["boot_timer_ms"]), info
    done = next(l for l in lines if l.get("analytics") == "boot:completed")
    assert float(info["boot_timer_ms"]) <= done["total_ms"] - done["http_ready_ms"] + 1, (info, done)
    stamp = info["build_stamp"]
    # The module carries the build record's attributes, in their order, and nothing of this run.
    assert list(stamp) == ["BUILD_TYPE", "IS_RELEASE", "IS_PRODUCTION", "RUNTIME_MODE",
                           "LOG_CONSOLE", "LOG_FILE", "APP_VERSION", "GIT_SHA", "STAMP_EPOCH"]
    assert stamp["RUNTIME_MODE"] == "embedded" and stamp["LOG_FILE"] is False
    assert stamp["IS_RELEASE"] is True and stamp["LOG_CONSOLE"] is False  # whatever the build
    assert stamp["IS_PRODUCTION"] is (stamp["BUILD_TYPE"] in ("prod-release", "prod-debug",
                                                              "prod-local"))
    assert stamp["APP_VERSION"] == wheel_of(resources).name.split("-")[1]
    assert re.fullmatch(r"\d+", stamp["STAMP_EPOCH"])
    # A build with the module links it into the program as well; the test command's build always
    # has it, so there its absence fails.
    if os.environ.get("VELTRANE_STRICT_TESTS") == "1" or any((build_dir / "python").glob("ondrix.*.so")):
        assert info["ondrix"] is True


def test_download_follows_a_redirect_and_copes_without_a_length(box, harness, resources, peers):
    def redirect(h):
        h.send_response(302)
        h.send_header("Location", "/storage/uv.tar.gz")
        h.send_header("Content-Length", "0")
        h.end_headers()

    def unannounced(h):  # no Content-Length: the body ends when the connection closes
        h.close_connection = True
        h.send_response(200)
        h.send_header("Connection", "close")
        h.end_headers()
        h.wfile.write(peers.archive)

    peers.downloads.routes = {UV_PATH: redirect, "/storage/uv.tar.gz": unannounced}
    run = first_start(box, harness, resources)
    assert run.events("server-ready") == [None]
    assert not [p for p in run.progress if 0.05 < p < 0.15]
    assert "/storage/uv.tar.gz" in peers.downloads.requests



class FailsOnce:
    """The uv archive answers 500 the first time, then the archive."""

    def __init__(self, peers):
        self.calls = 0
        good = peers.downloads.routes[UV_PATH]

        def route(h):
            self.calls += 1
            if self.calls == 1:
                return h.reply(500, b"broken")
            return good(h)
        peers.downloads.routes[UV_PATH] = route


def test_after_a_failed_boot_the_set_up_command_runs_a_set_up_of_its_own(box, harness, resources,
                                                                         peers):
    site = FailsOnce(peers)
    run = box.run_until(harness, resources,
                        lambda lines: any("setup_after" in l for l in lines) and service_answers(box.port),
                        "--setup-after", timeout=400)
    failed = run.analytics("boot:failed")
    assert [i["message"] for i in failed] == [
        "python_setup_failed: Download failed with status: 500 Internal Server Error"]
    # Told once for the terminal: the step that failed and the page's text.
    assert [l["boot_stopped"] for l in run.lines if "boot_stopped" in l] == [
        {"step": "Downloading the uv package manager",
         "text": "Download failed with status: 500 Internal Server Error"}]
    # Not the boot's stored failure: the command downloaded again and started the service.
    assert [l["setup_after"] for l in run.lines if "setup_after" in l] == [None]
    assert site.calls == 2
    assert run.has_log("UV extracted successfully to: " + f'"{box.data}/runtime/uv/uv-x86_64-unknown-linux-gnu/uv"')


def test_with_the_service_running_the_set_up_command_runs_the_sequence_and_starts_no_second_thread(
        box, harness, resources, peers):
    first_start(box, harness, resources)  # set up once
    run = box.run_until(harness, resources,
                        lambda lines: any("setup_after" in l for l in lines), "--setup-after")
    assert run.events("server-ready") == [None]
    assert [l["setup_after"] for l in run.lines if "setup_after" in l] == [None]
    # The command ran the set-up sequence (the boot's own check of a complete environment does
    # not log this) ...
    assert run.has_log("Checking setup status...")
    # ... and started nothing: one service thread, which never met a port taken.
    assert [m for m in run.logs() if m == "Starting Python thread..."] == ["Starting Python thread..."]
    assert not run.has_log("Python server error")
    assert not run.has_log("Python server is already running")
