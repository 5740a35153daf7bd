"""The whole boot with the real uv and the real CPython: first start, later starts, repairs,
failures, and the orderly shutdown. The harness prints page events, analytics reports and
log records as JSON lines."""

import hashlib
import json
import pathlib
import shutil
import urllib.request


def first_start(box, harness, resources, *args):
    return box.run(harness, resources, "--shutdown-after-ready", *args)


def test_first_start_sets_everything_up_and_serves(box, harness, resources, peers):
    run = first_start(box, harness, resources)
    d = box.data / "runtime"
    assert run.events("server-ready") == [None]
    assert run.progress[0] == 0.0 and run.progress[-2:] == [0.9, 1.0]
    assert run.progress == sorted(run.progress)
    assert (d / "python/python/bin/python3").exists()
    assert (d / "uv/uv-x86_64-unknown-linux-gnu/uv").exists()
    assert list((d / "downloads").iterdir()) == []
    wheel = next((resources / "dist").glob("*.whl"))
    mark = (d / "venv/.wheel-mark").read_text()
    assert mark == hashlib.sha256(wheel.read_bytes()).hexdigest()
    done = run.analytics("boot:completed")
    assert len(done) == 1 and all(done[0][k] >= 0 for k in ("copy_python_ms", "install_wheel_ms"))
    assert peers.primary.hits > 0 and peers.fallback.hits == 0
    assert run.lines[-1]["shutdown"] == "done"
    assert run.has_log("Python server shutdown complete")
