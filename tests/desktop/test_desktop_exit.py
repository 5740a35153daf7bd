"""The program's exit while other signals arrive: a second signal during a slow exit is swallowed
(status 0, the last records still written), and SIGHUP takes the same orderly path as SIGTERM.
The test build holds the process after its exit work, as a slow log drain would."""
import functools
import hashlib
import importlib.util
import os
import pathlib
import random
import signal
import time

import pytest

from repo_conftest import wait_until

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)

# The program's own hold after its exit work in test builds, in milliseconds.
EXIT_HOLD_MS = 1500
LAST_RECORD = "Python interpreter never started, nothing to trigger"


def _slow_exit(launch):
    program = launch(extra_env={"VELTRANE_OVERRIDE_EXIT_HOLD_MS": str(EXIT_HOLD_MS)})
    program.wait_report("ready")
    return program


def _messages(program):
    return [r.get("msg", "") for r in program.log_records()]


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_signals_during_a_slow_exit_are_swallowed_and_the_last_records_are_written(launch, second):
    program = _slow_exit(launch)
    program.proc.send_signal(signal.SIGTERM)
    began = time.monotonic()
    # Signals keep coming through the whole exit, the hold after its exit work included.
    wait_until(lambda: program.proc.send_signal(second) or program.proc.poll() is not None, "exit")
    assert program.wait_exit() == 0, program.output()
    assert time.monotonic() - began >= EXIT_HOLD_MS / 1000  # the signals met the held exit
    assert LAST_RECORD in _messages(program)


def test_sighup_takes_the_orderly_shutdown(launch):
    program = launch()
    program.wait_report("ready")
    program.proc.send_signal(signal.SIGHUP)
    assert program.wait_exit() == 0, program.output()
    assert LAST_RECORD in _messages(program)


# The page presses its set-up commands again as soon as each answers, four at a time: pool
# threads, the service threads they start and the report threads those start are all running
# when the signal comes.
PRESSING_BODY = r"""
const press = (name) => window.__VELTRANE__.core.invoke(name, {}).finally(() => press(name));
for (const name of ["setup_python_environment", "start_python_server", "setup_python_environment",
                    "check_python_setup"]) press(name);
await report("pressing", {});
"""

# Fewer in the sanitizer check, where each start takes longer.
SIGNAL_RUNS = int(os.environ.get("VELTRANE_EXIT_SIGNAL_RUNS", "40"))


def _outcome(program):
    code = program.wait_exit()
    return code if code == 0 else (code, program.output()[-1500:])


def test_sigterm_at_random_moments_while_set_ups_run_ends_every_run_cleanly(launch):
    moments = random.Random(45)
    with _harness.ForeignSite() as analytics:
        outcomes = []
        for run in range(SIGNAL_RUNS):
            program = launch(PRESSING_BODY, extra_env={
                "VELTRANE_OVERRIDE_EXIT_HOLD_MS": str(EXIT_HOLD_MS),
                "VELTRANE_OVERRIDE_ANALYTICS_HOST": analytics.base,
                "VELTRANE_OVERRIDE_ANALYTICS_KEY": "phc_exit"})
            program.wait_report("pressing", count=run + 1)
            # The moment is the stimulus here, not a wait for anything.
            time.sleep(moments.uniform(0, 1.0))
            program.proc.send_signal(signal.SIGTERM)
            outcomes.append(_outcome(program))
    assert [o for o in outcomes if o != 0] == []
    assert analytics.posts  # the reports really were in flight


# Large enough that hashing it keeps the boot busy for a while; sparse, so it costs no disk.
WHEEL_BYTES = 512 << 20


@functools.cache
def _zeros_digest(size):
    digest, block = hashlib.sha256(), bytes(1 << 20)
    for _ in range(size >> 20):
        digest.update(block)
    return digest.hexdigest()


def _complete_environment(tmp, env):
    """What the boot's status check takes for a complete environment, with a fresh wheel mark:
    the boot hashes the bundled wheel, then fails to start the service (no site packages)."""
    runtime = tmp / "data" / "com.veltrane.app" / "runtime"
    for program in (runtime / "python/python/bin/python3", runtime / "uv/uv-x86_64-unknown-linux-gnu/uv",
                    runtime / "venv/bin/python"):
        program.parent.mkdir(parents=True, exist_ok=True)
        program.write_text("#!/bin/sh\nexit 0\n")
        program.chmod(0o755)
    wheel = tmp / "resources" / "dist" / "veltrane-0.0.0-py3-none-any.whl"
    wheel.parent.mkdir(parents=True, exist_ok=True)
    with open(wheel, "wb") as f:
        f.truncate(WHEEL_BYTES)
    (runtime / "venv" / ".wheel-mark").write_text(_zeros_digest(WHEEL_BYTES))
    env["VELTRANE_OVERRIDE_EXIT_HOLD_MS"] = str(EXIT_HOLD_MS)


BOOT_SIGNAL_RUNS = int(os.environ.get("VELTRANE_EXIT_BOOT_RUNS", "25"))


def test_sigterm_during_the_boots_wheel_check_ends_every_run_cleanly(launch):
    moments = random.Random(4)
    outcomes = []
    for _ in range(BOOT_SIGNAL_RUNS):
        program = launch(prepare=_complete_environment)
        _harness.wait_for_signal_handlers(program)
        time.sleep(moments.uniform(0, 1.5))  # the stimulus: somewhere in the start and the boot
        program.proc.send_signal(signal.SIGTERM)
        outcomes.append(_outcome(program))
    assert [o for o in outcomes if o != 0] == []
