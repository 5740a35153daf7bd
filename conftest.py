"""Shared pytest fixtures: where the build put the deliverables."""
import asyncio
import http.server
import os
import pathlib
import random
import socket
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent

# A run leaves no compiled files in the checkout: none of the test modules and helpers that pytest
# imports from here on, nor of the Python processes the tests start (they inherit the variable).
# The test command sets the variable before pytest starts, so this file is not compiled either.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"


class QuietHTTPServer(http.server.ThreadingHTTPServer):
    """The server of the tests' fakes. A client that hangs up while it is answered (a cancel, a
    time-out, a program that exits) is what the tests provoke, not a fault of the fake, so it is
    quiet; any other error of a handler is printed as usual."""

    daemon_threads = True
    EXPECTED_DISCONNECTS = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], self.EXPECTED_DISCONNECTS):
            return
        super().handle_error(request, client_address)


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


def built_part(path, what):
    """A part of the build a test needs. Every build makes every part, so a missing one fails the
    test (the build is stale or incomplete) instead of letting it skip."""
    path = pathlib.Path(path)
    if not path.exists():
        pytest.fail(f"{what} is missing from the build ({path}): every build makes it")
    return path


def import_built(name, build_dir):
    """A Python module of the build, imported from its python/ folder; a missing one fails."""
    sys.path.insert(0, str(pathlib.Path(build_dir) / "python"))
    try:
        return __import__(name)
    except ImportError as exc:
        pytest.fail(f"the {name} module is missing from the build: {exc}")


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


# A bound only: every wait ends as soon as what it waits for is there, and a loaded 2-core
# machine may take far longer than an idle one.
WAIT_BOUND = 120.0


def _looks(check, what, timeout, interval, alive, detail):
    """The looks of a wait: yields the pause before each next look, returns what check() found."""
    end = time.monotonic() + timeout
    said = (lambda: f":\n{detail()}") if detail else (lambda: "")
    while True:
        found = check()
        if found:
            return found
        if alive is not None and (alive.poll() is not None if hasattr(alive, "poll") else not alive()):
            raise AssertionError(f"ended before {what}" + said())
        if time.monotonic() >= end:
            raise AssertionError(f"no {what} within {timeout:g}s" + said())
        yield interval


def wait_until(check, what="the condition", timeout=WAIT_BOUND, interval=0.02, alive=None, detail=None):
    """Waits until check() returns something true and returns it: the one wait of the tests, on a
    state or a count, never on a fixed time. `alive`, a process or a callable, ends the wait at once
    when the process has ended (or the callable says False), since then nothing will change any
    more; `detail()` adds what helps to read a failure. Test modules import it with
    `from repo_conftest import wait_until`."""
    looks = _looks(check, what, timeout, interval, alive, detail)
    try:
        while True:
            time.sleep(next(looks))
    except StopIteration as done:
        return done.value


async def wait_until_async(check, what="the condition", timeout=WAIT_BOUND, interval=0.01, alive=None,
                           detail=None):
    """wait_until for a coroutine: the event loop goes on running while it waits."""
    looks = _looks(check, what, timeout, interval, alive, detail)
    try:
        while True:
            await asyncio.sleep(next(looks))
    except StopIteration as done:
        return done.value


# pytest drops the name `conftest` from sys.modules before it loads each further conftest.py (and a
# test may put a folder with a conftest.py of its own on sys.path), so the tests import the helpers
# of this file under a name of its own.
sys.modules.setdefault("repo_conftest", sys.modules[__name__])
