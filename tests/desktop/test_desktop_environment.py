"""The program writes its process environment only before its first thread starts: GTK, X11 and
the web engine read the environment on threads of their own, and a write that grows the variable
array frees the array they read. A preloaded probe (desktop/tests/env_write_probe.c) records every
write made while more than one thread runs, through a whole first start (copy, download, venv,
the service running in the embedded interpreter), the set-up commands pressed again and again,
and the exit."""
import importlib.util
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from repo_conftest import built_part, wait_until

_helpers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_helpers_spec)
_helpers_spec.loader.exec_module(boot_helpers)
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers

BOOT_BOUND = 240


@pytest.fixture
def probe(build_dir):
    return built_part(pathlib.Path(build_dir) / "desktop" / "env_write_probe.so",
                      "the environment probe")


def _probed(probe, program, tmp):
    report = tmp / "env-writes.txt"
    return report, {"LD_PRELOAD": str(probe), "ENV_WRITE_PROBE_FILE": str(report),
                    "ENV_WRITE_PROBE_PROGRAM": os.path.realpath(program)}


def _writes(report):
    return report.read_text().splitlines() if report.exists() else []


def test_the_probe_sees_a_write_made_beside_a_thread_and_none_made_alone(probe, tmp_path):
    """Without this the other tests could pass with a probe that sees nothing."""
    report, env = _probed(probe, sys.executable, tmp_path)
    code = ("import os, threading, time\n"
            "os.environ['PROBE_ALONE'] = '1'\n"
            "t = threading.Thread(target=time.sleep, args=(1,)); t.start()\n"
            "os.environ['PROBE_BESIDE'] = 'secret-value'\n"
            "t.join()\n")
    subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, check=True, timeout=60)
    writes = _writes(report)
    assert len(writes) == 1 and writes[0].split()[1:3] == ["PROBE_BESIDE", "others=1"], writes
    assert "secret-value" not in report.read_text()


READY_THEN_PRESS = r"""
const root = document.documentElement;
await until(() => root.dataset.boot === "ready" && root.dataset.health !== undefined);
await report("ready", {});
for (let i = 0; i < 3; i++) {
  for (const name of ["check_python_setup", "setup_python_environment", "start_python_server"])
    await window.__VELTRANE__.core.invoke(name, {}).catch(() => {});
}
await report("pressed", {});
"""


def test_a_whole_start_its_set_ups_again_and_its_exit_write_no_environment_beside_a_thread(
        launch, veltrane_program, probe, build_dir, request, tmp_path):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    report, probe_env = _probed(probe, veltrane_program, tmp_path)

    def environment(tmp, env):
        boot_helpers.use_peers(fakes, tmp, env)
        env.update(probe_env)

    program = launch(READY_THEN_PRESS, prepare=environment)
    program.wait_report("ready", timeout=BOOT_BOUND)
    program.wait_report("pressed", timeout=BOOT_BOUND)
    # The boot's own health wait saw the service too (the page may see it first), so every part
    # of the start has run when the signal comes.
    wait_until(lambda: [r for r in program.log_records() if r.get("milestone") == "http_ready"],
               "answer of the service seen by the boot", BOOT_BOUND, alive=program.proc)
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0, program.output()
    assert _writes(report) == []
