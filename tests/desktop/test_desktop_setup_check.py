"""The page's check of the set-up beside an interpreter of the virtual environment that hangs at
its import probe: the probe runs off the window's thread and has a time limit, after which it is
ended and the check answers as for a failed probe; the window answers meanwhile, and SIGTERM
ends the program at once, taking the probe with it."""
import signal

from repo_conftest import wait_until

CHECK_BESIDE_A_HANGING_PROBE = r"""
const check = settle(window.__VELTRANE__.core.invoke("check_python_setup", {}));
let settled = false;
check.then(() => { settled = true; });
// A command of the window's own thread answers while the probe hangs.
const id = await settle(window.__VELTRANE__.core.invoke("get_machine_id", {}));
await report("meanwhile", { settled: settled, id: id });
await report("checked", await check);
"""

BOUND = 120


def _hanging_interpreter(pid_file):
    def prepare(tmp, env):
        venv = tmp / "data" / "com.veltrane.app" / "runtime" / "venv"
        python = venv / "bin" / "python"
        python.parent.mkdir(parents=True)
        # Would say the package imports, after a long while.
        # The page checks the set-up on its own too: every probe adds its line.
        python.write_text(f"#!/bin/sh\necho $$ >> '{pid_file}'\nexec sleep 600\n")
        python.chmod(0o755)
    return prepare


def _probes(pid_file):
    return [int(line) for line in pid_file.read_text().split()] if pid_file.exists() else []


def _gone(pid):
    """The process has ended (a zombie that its new parent has not reaped yet counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z " in f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True


def test_a_probe_that_hangs_is_ended_at_its_limit_and_answered_as_failed(launch, tmp_path):
    pid_file = tmp_path / "probe.pid"
    program = launch(CHECK_BESIDE_A_HANGING_PROBE, prepare=_hanging_interpreter(pid_file),
                     extra_env={"VELTRANE_OVERRIDE_IMPORT_PROBE_LIMIT_MS": "10000"})
    meanwhile = program.wait_report("meanwhile", timeout=BOUND)
    assert meanwhile["id"]["ok"] and not meanwhile["settled"], meanwhile
    checked = program.wait_report("checked", timeout=BOUND)
    venv = tmp_path / "data" / "com.veltrane.app" / "runtime" / "venv"
    assert checked == {"ok": True, "value": {
        "python_installed": False, "uv_installed": False, "venv_created": True,
        "wheel_installed": False, "python_path": None, "uv_path": None, "venv_path": str(venv)}}
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit(BOUND) == 0
    # Ended at their limit, or with the program: none is left behind.
    assert _probes(pid_file)
    wait_until(lambda: all(_gone(pid) for pid in _probes(pid_file)), "the probes' end", BOUND)


def test_sigterm_during_a_hanging_probe_ends_the_program_and_the_probe(launch, tmp_path):
    pid_file = tmp_path / "probe.pid"
    program = launch(CHECK_BESIDE_A_HANGING_PROBE, prepare=_hanging_interpreter(pid_file),
                     extra_env={"VELTRANE_OVERRIDE_IMPORT_PROBE_LIMIT_MS": "600000"})
    program.wait_report("meanwhile", timeout=BOUND)
    wait_until(lambda: _probes(pid_file), "the probe's start", BOUND, alive=program.proc)
    program.proc.send_signal(signal.SIGTERM)
    # Far short of the probe's limit: the exit does not wait on it.
    assert program.wait_exit(BOUND) == 0, program.output()
    wait_until(lambda: all(_gone(pid) for pid in _probes(pid_file)), "the probes' end with the program",
               BOUND)
    assert not [r for r in program.reports() if r.get("kind") == "checked"]
