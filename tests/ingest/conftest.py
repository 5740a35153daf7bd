"""Fixtures of the ingestion end-to-end tests: the fake endpoint and the load probe."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fake_ingest import BlackHole, FakeIngest  # noqa: E402

from repo_conftest import built_part, import_built

TOKEN = "ingest-test-token"


@pytest.fixture
def corvith_module(build_dir):
    return import_built("corvith", build_dir)


@pytest.fixture
def fake_ingest(corvith_module):
    fake = FakeIngest(TOKEN, corvith_module)
    yield fake
    fake.stop()


@pytest.fixture
def black_hole():
    hole = BlackHole()
    yield hole
    hole.stop()


class ProbeRun:
    def __init__(self, stats, after, exit_seconds, returncode, stderr):
        self.stats, self.exit_seconds, self.returncode, self.stderr = stats, exit_seconds, returncode, stderr
        self.after = after  # the figures printed once the probe stopped waiting (--wait-sent)


@pytest.fixture
def run_probe(build_dir):
    probe = built_part(pathlib.Path(build_dir) / "lib" / "mirefold" / "tests" / "mirefold_load_probe",
                       "the load probe")

    def run(url, *args, timeout=600, env=None):
        # Unbuffered, so reading the first line reads nothing beyond it (communicate with a
        # time-out reads the pipe itself and would miss what a buffer had taken ahead).
        proc = subprocess.Popen([str(probe), "--url", url, "--token", TOKEN, *map(str, args)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                                env={**os.environ, **(env or {})})
        line = proc.stdout.readline().decode()
        stats_at = time.monotonic()
        out, err = proc.communicate(timeout=timeout)
        out, err = out.decode(), err.decode(errors="replace")
        exit_seconds = time.monotonic() - stats_at
        assert line, f"probe printed nothing (exit {proc.returncode}): {err}"
        rest = [json.loads(l) for l in out.splitlines() if l.strip()]
        return ProbeRun(json.loads(line), rest[-1] if rest else None, exit_seconds, proc.returncode,
                        err)

    return run
