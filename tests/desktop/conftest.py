"""Drives the built desktop program under Xvfb: a private display, temporary HOME and XDG
folders, test-build overrides, and a page script that reports through the test-only command."""
import contextlib
import ctypes
import hashlib
import json
import os
import pathlib
import signal
import subprocess

import pytest

from repo_conftest import built_part, wait_until

PAGE_PRELUDE = r"""
(function () {
  const report = (kind, data) => window.__VELTRANE__.core.invoke("__test_report", { kind: kind, data: data });
  const settle = (p) => Promise.resolve(p).then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: e }));
  const until = async (check) => { while (!check()) await new Promise((r) => setTimeout(r, 20)); };
  window.addEventListener("load", async () => {
    await until(() => document.documentElement.dataset.frontend === "ready");
    await report("ready", { config: JSON.parse(JSON.stringify(window.__VELTRANE_CONFIG__)),
                            keys: Object.keys(window.__VELTRANE_CONFIG__), timeOrigin: performance.timeOrigin });
    @BODY@
  });
})();
"""


@pytest.fixture(scope="session")
def veltrane_program(build_dir):
    return built_part(pathlib.Path(build_dir) / "desktop" / "veltrane", "the desktop program")


def start_xvfb(log, size="1600x1000"):
    """A private Xvfb, and its display: the server picks a free number itself and names it once it
    takes clients (-displayfd), so runs beside each other (other checkouts, other users) never
    meet on one number, as a number found free and then started could. Its output goes to the
    file `log`."""
    read, write = os.pipe()
    with open(log, "ab") as output:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{size}x24",
                                 "-nolisten", "tcp"], pass_fds=(write,), stdout=output,
                                stderr=subprocess.STDOUT)
    os.close(write)
    with os.fdopen(read) as named:
        number = named.readline().strip()  # the end of the pipe when the server could not start
    if not number:
        proc.wait(10)
        pytest.fail("Xvfb did not start")
    return proc, f":{number}"


def _stop(proc):
    proc.terminate()
    proc.wait(10)


@pytest.fixture(scope="session")
def display(tmp_path_factory):
    """A private Xvfb for the session."""
    proc, number = start_xvfb(tmp_path_factory.mktemp("display") / "xvfb.log")
    yield number
    _stop(proc)


@pytest.fixture(scope="session")
def xvfb():
    """start_xvfb, for tests that start servers of their own."""
    return start_xvfb


@pytest.fixture
def small_display(tmp_path_factory):
    """A display smaller than the window's wish: a laptop's 1280 by 720 pixels."""
    proc, number = start_xvfb(tmp_path_factory.mktemp("display") / "xvfb.log", "1280x720")
    yield number
    _stop(proc)


SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "MALLOC_CHECK_")

# A bound only: every wait ends as soon as what it waits for is there, and the start of a page
# on a loaded 2-core machine may take far longer than on an idle one.
REPORT_BOUND = 120


class Program:
    def __init__(self, proc, report_file, script_file, env, tmp):
        self.proc, self.report_file, self.script_file, self.env, self.tmp = proc, report_file, script_file, env, tmp

    def reports(self):
        if not self.report_file.exists():
            return []
        return [record for line in self.report_file.read_text().splitlines() if (record := _record(line))]

    def wait_report(self, kind, count=1, timeout=REPORT_BOUND, boot=False):
        """The data of the count-th report of that kind. With boot=True a failed boot (an error
        record of the boot in the program's log file) ends the wait at once, with the records."""
        def found():
            reports = [r for r in self.reports() if r.get("kind") == kind]
            if len(reports) >= count:
                return [reports[count - 1]]
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode} before report {kind}:\n"
                                     f"{self.output()}")
            if boot and (errors := [r for r in self.log_records() if r.get("lvl") == "E"]):
                raise AssertionError(f"the boot failed before report {kind}: {errors}\n{self.output()}")
            return None
        return wait_until(found, f"report {kind}", timeout, interval=0.05, detail=lambda: (
            f"{self.reports()}\n{self.output()}\nlast log records: {self.log_records()[-40:]}"))[0]["data"]

    def wait_exit(self, timeout=REPORT_BOUND):
        return self.proc.wait(timeout)

    def output(self):
        """The end of what the program wrote to its standard output and error."""
        path = self.tmp / "program.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    def log_records(self):
        path = pathlib.Path(self.env["XDG_DATA_HOME"]) / "com.veltrane.app" / "logs" / "veltrane.jsonl"
        if not path.exists():
            return []
        return [record for line in path.read_text().splitlines() if (record := _record(line))]


def _record(line):
    """One log line; nothing for a line the writer has not finished yet."""
    try:
        return json.loads(line) if line.strip() else None
    except json.JSONDecodeError:
        return None


def default_hangup():
    """Run in the program's process before it starts: SIGHUP as a desktop session hands it over.
    A test command started under nohup ignores SIGHUP, the program keeps an ignored SIGHUP it was
    given, and then a test's hang-up would reach nothing."""
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def page_script(body):
    return PAGE_PRELUDE.replace("@BODY@", body)


@pytest.fixture
def launch(veltrane_program, display, tmp_path, free_port):
    started = []

    def start(body="", prepare=None, extra_env=None, prelude="", args=()):
        home = tmp_path / "home"
        for d in ("home", "data", "cache", "config", "runtime", "idroot/etc", "resources"):
            (tmp_path / d).mkdir(parents=True, exist_ok=True)
        os.chmod(tmp_path / "runtime", 0o700)
        (tmp_path / "idroot/etc/machine-id").write_text("abc\n")
        script = tmp_path / "page.js"
        script.write_text(prelude + page_script(body))
        report = tmp_path / "report.jsonl"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": display,
            "HOME": str(home),
            "USER": "tester",
            "XDG_DATA_HOME": str(tmp_path / "data"),
            "XDG_CACHE_HOME": str(tmp_path / "cache"),
            "XDG_CONFIG_HOME": str(tmp_path / "config"),
            "XDG_RUNTIME_DIR": str(tmp_path / "runtime"),
            "VELTRANE_OVERRIDE_TEST_REPORT_FILE": str(report),
            "VELTRANE_OVERRIDE_TEST_PAGE_SCRIPT": str(script),
            "VELTRANE_OVERRIDE_MACHINE_ID_ROOT": str(tmp_path / "idroot"),
            "VELTRANE_OVERRIDE_SERVICE_PORT": str(free_port()),
            # An empty resource folder: the boot stops at once (no service wheel), no download.
            "VELTRANE_OVERRIDE_RESOURCE_DIR": str(tmp_path / "resources"),
            "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": f"http://127.0.0.1:{free_port()}",
            "VELTRANE_OVERRIDE_INDEX_FALLBACK_URL": f"http://127.0.0.1:{free_port()}/simple",
            "VELTRANE_OVERRIDE_LOG_POLICY": "file",
        }
        # A sanitizer run of the suite hands its settings on to the program.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_SETTINGS})
        env.update(extra_env or {})
        if prepare:
            prepare(tmp_path, env)
        output = open(tmp_path / "program.log", "ab")
        proc = subprocess.Popen([str(veltrane_program), *args], env=env, stdout=output,
                                stderr=subprocess.STDOUT, preexec_fn=default_hangup)
        output.close()
        program = Program(proc, report, script, env, tmp_path)
        started.append(program)
        return program

    yield start
    for program in started:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait(10)
