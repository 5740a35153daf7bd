"""Shared pytest fixtures: where the build put the deliverables."""
import os
import pathlib
import random
import socket

import pytest

ROOT = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VELTRANE_BUILD_DIR", ROOT / "build"))


def pick_free_port():
    """A free port that stays free until a program binds it later: one below the kernel's
    ephemeral range, which no outgoing connection of any process on the machine is handed (an
    ephemeral one can become a connection's local port first, and then the service's bind fails
    with "Address already in use")."""
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    for port in random.sample(range(max(1024, low - 12000), low), 200) if low > 2048 else []:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def free_port():
    """pick_free_port, for the fixtures that start programs."""
    return pick_free_port


# The test command sets VELTRANE_STRICT_TESTS: there a test or module that skips itself (a build
# part, tool or display it needs is missing) fails instead, so the command cannot pass while it
# tests less. A person running pytest by hand keeps the skips.
STRICT = os.environ.get("VELTRANE_STRICT_TESTS") == "1"


def _strict(report):
    if STRICT and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped where every test must run: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _strict(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _strict(outcome.get_result())
