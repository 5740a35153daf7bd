"""The stand-in service on its own (no desktop): its endpoints, its stop, who owns the signals,
and the wheel builder's output."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import zipfile

import pytest

SERVICE = pathlib.Path(__file__).resolve().parents[1]
PYTHONPATH = str(SERVICE)

# Starts the service, reports whether it replaced the SIGINT handler the process started with
# (the default one, or "ignore" when the test command runs in the background), probes /health,
# then stops it.
PROBE = r"""
import json, signal, threading, urllib.request, veltrane.entrypoint as e
started_with = signal.getsignal(signal.SIGINT)
def probe():
    import time
    for _ in range(50):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{e.service_port()}/health") as r:
                status = r.status
            break
        except OSError:
            time.sleep(0.1)
    own = signal.getsignal(signal.SIGINT) is not started_with
    print(json.dumps({"health": status, "own_sigint_handler": own}), flush=True)
    e.trigger_shutdown()
threading.Thread(target=probe).start()
e.start_server()
print(json.dumps({"stopped": True}))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("embedded,own_handler", [(True, False), (False, True)])
def test_serves_health_stops_on_trigger_and_leaves_signals_when_embedded(embedded, own_handler):
    env = {k: v for k, v in os.environ.items() if k != "VELTRANE_EMBEDDED"}
    env.update({"PYTHONPATH": PYTHONPATH, "VELTRANE_OVERRIDE_SERVICE_PORT": str(free_port())})
    if embedded:
        env["VELTRANE_EMBEDDED"] = "true"
    p = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                       timeout=30)
    assert p.returncode == 0, p.stderr
    lines = [json.loads(l) for l in p.stdout.splitlines()]
    assert lines == [{"health": 200, "own_sigint_handler": own_handler}, {"stopped": True}]


def test_wheel_builder_is_reproducible_and_complete(tmp_path):
    def build(out):
        subprocess.run([sys.executable, str(SERVICE / "build_wheel.py"), "--src", str(SERVICE),
                        "--package", "veltrane", "--name", "veltrane", "--version", "1.2.3",
                        "--requires", "other-package==1.0.0", "--out", str(out)],
                       check=True, capture_output=True)
        return out / "veltrane-1.2.3-py3-none-any.whl"

    a, b = build(tmp_path / "a"), build(tmp_path / "b")
    assert a.read_bytes() == b.read_bytes()
    with zipfile.ZipFile(a) as zf:
        names = zf.namelist()
        meta = zf.read("veltrane-1.2.3.dist-info/METADATA").decode()
        record = zf.read("veltrane-1.2.3.dist-info/RECORD").decode()
        init = zf.read("veltrane/__init__.py").decode()
    assert "veltrane/entrypoint.py" in names and not any("__pycache__" in n for n in names)
    assert "Version: 1.2.3" in meta and "Requires-Dist: other-package==1.0.0" in meta
    assert '__version__ = "1.2.3"' in init
    recorded = {line.split(",")[0] for line in record.splitlines()}
    assert recorded == set(names)


def test_the_shipped_wheel_carries_its_code_and_names_no_dependency(build_dir):
    """Installing the wheel asks no index for anything: a required name that no index of ours
    serves would be taken from the public index, from whoever registered it there."""
    wheels = list((build_dir / "resources" / "dist").glob("veltrane-*.whl"))
    assert wheels, f"the service wheel is missing from the build ({build_dir}/resources/dist)"
    with zipfile.ZipFile(wheels[0]) as zf:
        names = set(zf.namelist())
        meta = zf.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        sources = {n: zf.read(n).decode() for n in names if n.endswith(".py")}
    assert "Requires-Dist" not in meta
    # Every module the package imports is in the wheel or in the standard library.
    imported = set()
    for text in sources.values():
        for line in text.splitlines():
            words = line.split()
            if words[:1] == ["import"] or (words[:1] == ["from"] and "import" in words):
                imported.add(words[1].split(".")[0].rstrip(","))
    assert imported - set(sys.stdlib_module_names) == {"veltrane"}, imported
