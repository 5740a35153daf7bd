"""The boot's analytics at the capture endpoint, from the real program: "boot:completed" with the
boot's timings after a first start that reaches the service, nothing more at an orderly exit, and
"server:stopped" when the service thread ends on its own (its port is taken). The loopback
download site and package indexes are the runtime's test peers (tests/runtime/conftest.py)."""
import importlib.util
import pathlib
import signal
import socket

from repo_conftest import wait_until


def _load(name):
    found = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


boot_helpers = _load("boot_helpers")
FakeCloud = _load("fake_cloud").FakeCloud
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers

# Bounds only: the first boot downloads uv and installs the service, minutes on a loaded machine.
BOOT_BOUND = 400
TIMINGS = ("total_ms", "server_spawn_ms", "http_ready_ms", "copy_python_ms", "download_uv_ms",
           "create_venv_ms", "install_wheel_ms")

BODY = r"""
await until(() => document.documentElement.dataset.boot === "ready");
await report("boot", { boot: document.documentElement.dataset.boot });
"""


def _captured(cloud, event, timeout):
    def found():
        with cloud.lock:
            return [c for c in cloud.captures if c["event"] == event]
    return wait_until(found, f"{event} at the capture endpoint", timeout, detail=lambda: cloud.captures)


def test_boot_completed_and_server_stopped_reach_the_capture_endpoint(launch, build_dir, request):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    cloud = FakeCloud()
    request.addfinalizer(cloud.stop)
    analytics = {"VELTRANE_OVERRIDE_ANALYTICS_HOST": cloud.base,
                 "VELTRANE_OVERRIDE_ANALYTICS_KEY": "phc_test"}

    def environment(tmp, env):
        boot_helpers.use_peers(fakes, tmp, env)
    program = launch(BODY, prepare=environment, extra_env=analytics)
    assert program.wait_report("boot", timeout=BOOT_BOUND, boot=True)["boot"] == "ready"
    completed = _captured(cloud, "boot:completed", 60)
    props = completed[0]["properties"]
    assert completed[0]["api_key"] == "phc_test"
    assert (props["os"], props["arch"]) == ("linux", "x86_64") and props["app_version"], props
    assert all(isinstance(props[k], int) and props[k] >= 0 for k in TIMINGS), props
    assert props["download_uv_ms"] > 0 and props["install_wheel_ms"] > 0, props  # a first start
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    with cloud.lock:
        assert [c["event"] for c in cloud.captures].count("server:stopped") == 0  # orderly exit

    # The next start finds the environment ready; its service cannot bind the port that the test
    # holds, so the service thread ends on its own and the watch reports it once.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        extra = {**analytics, "VELTRANE_OVERRIDE_SERVICE_PORT": str(held.getsockname()[1])}
        again = launch(BODY, prepare=environment, extra_env=extra)
        stopped = _captured(cloud, "server:stopped", 120)
        assert stopped[0]["properties"]["reason"] == "python_thread_exit", stopped
        assert again.proc.poll() is None  # the program goes on without its service
        again.proc.send_signal(signal.SIGTERM)
        assert again.wait_exit() == 0
    with cloud.lock:
        assert [c["event"] for c in cloud.captures].count("server:stopped") == 1
