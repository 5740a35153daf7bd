"""What a page that calls too much, or calls with too much, makes the program do, under Xvfb with
the program's real web view: floods of commands share a bounded set of threads and every call
settles; a thread that cannot start fails its call with a clear text and the program stays up;
sends to a silent or trickling peer never hold up a command that only touches the machine;
the opener runs a bounded number of programs at a time; arguments of 64 MiB are refused without
raising the program's peak, and no refusal quotes more than a short excerpt of what it refuses."""
import contextlib
import importlib.util
import json
import os
import pathlib
import socket
import threading

import pytest
from repo_conftest import built_part, wait_until

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)
_helpers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_helpers_spec)
_helpers_spec.loader.exec_module(boot_helpers)

MiB = 1 << 20
# The threads the page's commands share, and room for the threads the program and the web view
# start and end on their own meanwhile.
PAGE_COMMAND_THREADS = 32
OTHER_THREADS = 24
# The longest excerpt a refusal quotes (512 characters and "..."), and the refusal's own words.
SHORT_TEXT = 1024
# What the refused 64 MiB calls may raise the program's peak by: a few of the messages on their
# way through the web view's copies at once, and nothing kept.
REFUSED_ARGUMENTS_GROWTH = 512 * MiB


def _threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def _command_threads(pid):
    """The threads of the pool the page's commands run on (they carry its name)."""
    found = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            found += (task / "comm").read_text().strip() == "page-command"
    return found


def _peak(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class _StalledDownloads:
    """A download site that takes connections and never answers, until it is closed."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.connected = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.server.accept()
                self.held.append(conn)
                self.connected.set()
                self._taken(conn)

    def _taken(self, conn):
        pass

    def close(self):
        self.server.close()
        for conn in self.held:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)
            conn.close()


FLOOD_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
await report("go", {});
@RESIZED@
const setups = Array.from({ length: P.setups }, () => settle(api.core.invoke("setup_python_environment", {})));
const checks = Array.from({ length: P.checks }, () => settle(api.core.plugin("fs", "exists", { path: P.path })));
// The program takes the page's calls in the order they were sent: once this last one has its
// answer, every call above it has been handed to the program.
const last = await settle(api.core.plugin("fs", "exists", { path: P.path }));
await report("dispatched", { last: last, checks: await Promise.all(checks) });
await report("settled", await Promise.all(setups));
""".replace("@RESIZED@", _harness.RESIZED)


def test_a_flood_of_commands_during_a_stalled_download_shares_bounded_threads_and_all_settle(
        launch, display, build_dir, tmp_path):
    boot_helpers.require_service_wheel(build_dir)
    stalled = _StalledDownloads()
    downloads = tmp_path / "home" / "Downloads"  # a folder the page may read

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        # The build's own resources: the boot copies the runtime and then waits on the download.
        del env["VELTRANE_OVERRIDE_RESOURCE_DIR"]
        env["VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE"] = stalled.url
        env["VELTRANE_OVERRIDE_UV_SHA256"] = "0" * 64

    places = {"setups": 1500, "checks": 500, "path": str(downloads)}
    try:
        program = launch(FLOOD_BODY, prepare=prepare,
                         prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        program.wait_report("go", timeout=240)
        assert stalled.connected.wait(240), "the boot never started its download"
        before = _threads(program.proc.pid)
        _harness.tell_page_to_go_on(display)
        dispatched = program.wait_report("dispatched", timeout=600)
        during = _threads(program.proc.pid)
    finally:
        stalled.close()
    print(f"threads: {before} before the flood, {during} with 1,500 set-ups waiting")
    assert dispatched["last"] == {"ok": True, "value": True}
    assert all(c == {"ok": True, "value": True} for c in dispatched["checks"])
    assert during - before <= PAGE_COMMAND_THREADS + OTHER_THREADS, (before, during)
    # The download fails once the site goes: the run ends, and every caller has its outcome.
    settled = program.wait_report("settled", timeout=600)
    assert len(settled) == 1500
    assert all(not s["ok"] and s["error"] == settled[0]["error"] for s in settled), settled[:3]
    assert program.proc.poll() is None


PROBE_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const step = (n) => until(() => window.innerWidth === 1000 + n);
await report("go", {});
await step(1);
const armed = await Promise.all(Array.from({ length: 200 }, () => settle(api.core.plugin("fs", "exists", { path: P.path }))));
await report("armed", armed);
await step(2);
await report("disarmed", await Promise.all(Array.from({ length: 20 }, () => settle(api.core.plugin("fs", "exists", { path: P.path })))));
"""


@pytest.mark.parametrize("armed", ["once the page is ready", "once the command threads have ended"])
def test_commands_that_cannot_get_a_thread_fail_alone_and_the_program_stays_up(
        launch, display, build_dir, tmp_path, armed):
    probe = built_part(pathlib.Path(build_dir) / "desktop" / "thread_start_probe.so",
                       "the thread-start probe")
    trigger = tmp_path / "threads-refused"
    refusals = tmp_path / "threads-refused.refused"
    env = {"LD_PRELOAD": str(probe), "THREAD_START_PROBE_FILE": str(trigger)}
    downloads = tmp_path / "home" / "Downloads"  # a folder the page may read
    program = launch(PROBE_BODY, extra_env=env, prepare=lambda tmp, env: downloads.mkdir(parents=True),
                     prelude=f"window.__PLUGIN_TEST__ = {json.dumps({'path': str(downloads)})};\n")
    program.wait_report("go")
    if armed == "once the command threads have ended":
        # The page's start-up calls leave pool threads that linger a while for reuse; once they
        # have ended, every call needs a thread started for it.
        wait_until(lambda: _command_threads(program.proc.pid) == 0, "the page's command threads to end",
                   alive=program.proc)
    # From now on no thread the program's own code starts can start, whichever start it uses.
    trigger.write_text("")
    _harness.tell_page_step(display, 1)
    armed_answers = program.wait_report("armed", timeout=300)
    trigger.unlink()
    refused = [a for a in armed_answers if not a["ok"]]
    print(f"armed {armed}: {len(refused)} of 200 calls refused, "
          f"{refusals.stat().st_size if refusals.exists() else 0} thread starts refused")
    assert refusals.exists(), "the probe refused no thread start"
    assert all(a == {"ok": True, "value": True} for a in armed_answers if a["ok"]), armed_answers
    if armed == "once the command threads have ended":
        assert refused, "every call found a thread"
    for a in refused:
        assert "could not run: the program cannot start a thread for it now" in a["error"], a
    _harness.tell_page_step(display, 2)
    assert program.wait_report("disarmed", timeout=300) == [{"ok": True, "value": True}] * 20
    assert program.proc.poll() is None


def test_the_shutdown_path_ends_the_program_when_no_thread_can_start(launch, display, build_dir, tmp_path):
    probe = pathlib.Path(build_dir) / "desktop" / "thread_start_probe.so"
    if not probe.exists():
        pytest.skip("the thread-start probe is not part of this build")
    trigger = tmp_path / "threads-refused"
    program = launch(extra_env={"LD_PRELOAD": str(probe), "THREAD_START_PROBE_FILE": str(trigger)})
    program.wait_report("ready")
    trigger.write_text("")
    # The shutdown thread cannot start: the path stops the service in place and the program ends.
    *_, window_id = _harness.window_geometry(display)
    _harness.close_window(display, window_id)
    assert program.wait_exit(120) == 0, program.output()
    assert (tmp_path / "threads-refused.refused").exists(), "the probe refused no thread start"
    messages = [r.get("msg", "") for r in program.log_records()]
    assert any(m.startswith("Failed to start the shutdown thread, stopping in place: ") for m in messages), \
        messages[-10:]


class _SlowPeer(_StalledDownloads):
    """A product API on 127.0.0.1 that takes connections and then either says nothing (silent) or
    answers with a header and then one byte of its body a second (trickling), until it is closed."""

    def __init__(self, kind):
        self.kind = kind
        self.closed = threading.Event()
        super().__init__()

    def _taken(self, conn):
        if self.kind == "trickling":
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        with contextlib.suppress(OSError):
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n")
            while not self.closed.wait(1):
                conn.sendall(b"t")

    def close(self):
        self.closed.set()
        super().close()


PEER_LANE_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const http = (cmd, args) => settle(api.core.plugin("http", cmd, args));
await report("go", {});
let settledSends = 0;
const sends = [];
for (let i = 0; i < P.sends; ++i) {
  const rid = await http("fetch", { url: P.url + "/slow/" + i, method: "GET" });
  if (!rid.ok) { await report("checked", { fetch: String(rid.error) }); return; }
  sends.push(http("fetch_send", { rid: rid.value }).then((r) => { ++settledSends; return r; }));
}
// Sent after every send: a plain command that only touches the machine.
const exists = await settle(api.core.plugin("fs", "exists", { path: P.path }));
await report("checked", { exists: exists, sendsSettledBefore: settledSends });
await report("sent", (await Promise.all(sends)).map((r) => r.ok));
"""


@pytest.mark.parametrize("peer_kind", ["silent", "trickling"])
def test_sends_to_a_slow_peer_never_hold_up_a_plain_command(launch, tmp_path, peer_kind):
    peer = _SlowPeer(peer_kind)
    downloads = tmp_path / "home" / "Downloads"  # a folder the page may read

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        env["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = peer.url + "/api"

    places = {"sends": 40, "url": peer.url + "/api", "path": str(downloads)}
    try:
        program = launch(PEER_LANE_BODY, prepare=prepare,
                         prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        program.wait_report("go", timeout=240)
        # A bound only: the answer comes as soon as the command has run.
        checked = program.wait_report("checked", timeout=240)
        connections = len(peer.held)
    finally:
        peer.close()
    print(f"{peer_kind} peer: {connections} connections held while `exists` answered:", checked)
    assert checked == {"exists": {"ok": True, "value": True}, "sendsSettledBefore": 0}, checked
    assert connections >= 1
    # Once the peer goes, every send settles, and the program goes on.
    assert len(program.wait_report("sent", timeout=600)) == 40
    assert program.proc.poll() is None


OPENER_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
await report("go", {});
const opens = Array.from({ length: P.opens }, (_, i) =>
  settle(api.core.plugin("opener", "open_url", { url: "http://localhost:9876/page/" + i })));
await report("opened", await Promise.all(opens));
"""


def test_a_flood_of_opens_runs_a_bounded_number_of_programs_at_a_time(launch, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "opens.log"
    fake = bin_dir / "xdg-open"
    # Records its start and end, one write a line, and stays a while as a browser's hand-over does.
    fake.write_text('#!/bin/sh\necho "start $$ $1" >> "$OPEN_LOG"\nsleep 0.3\necho "end $$" >> "$OPEN_LOG"\n')
    fake.chmod(0o755)
    opens = 600

    def prepare(tmp, env):
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
        env["OPEN_LOG"] = str(log)

    program = launch(OPENER_BODY, prepare=prepare,
                     prelude=f"window.__PLUGIN_TEST__ = {json.dumps({'opens': opens})};\n")
    answers = program.wait_report("opened", timeout=600)

    def lines():
        return log.read_text().splitlines() if log.exists() else []

    started = sum(1 for a in answers if a["ok"])
    wait_until(lambda: sum(line.startswith("end ") for line in lines()) >= started,
               "every opened program to end")
    running = peak = 0
    for line in lines():
        running += 1 if line.startswith("start ") else -1
        peak = max(peak, running)
    refused = [a["error"] for a in answers if not a["ok"]]
    print(f"{started} of {opens} opens started, at most {peak} at once")
    assert sum(line.startswith("start ") for line in lines()) == started
    assert peak <= 8, peak
    assert started >= 8 + 64  # the ones running and the ones that waited for them
    assert all(e.startswith("too many programs are being opened at once") for e in refused), refused[:3]
    assert program.proc.poll() is None


LARGE_ARGUMENTS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
await report("go", {});
@RESIZED@
const big = "a".repeat(64 * 1024 * 1024);
const calls = [
  ["fs", "read_file", { path: "/" + big }], ["fs", "exists", { path: big }],
  ["opener", "open_url", { url: "http://elsewhere.example/" + big }],
  ["http", "fetch", { url: "http://elsewhere.example/" + big }],
  ["http", "fetch", { url: P.url, headers: { [big]: "x" } }],
];
const results = await Promise.all(Array.from({ length: 45 }, (_, i) => {
  const [plugin, cmd, args] = calls[i % calls.length];
  return settle(api.core.plugin(plugin, cmd, args));
}).concat([settle(api.core.invoke("x" + big, {}))]));
// Within the bound of a message: refused by the command itself, which quotes an excerpt.
const long = "b".repeat(4 * 1024 * 1024);
const within = [
  await settle(api.core.plugin("fs", "read_file", { path: "/" + long })),
  await settle(api.core.plugin("opener", "open_url", { url: "http://elsewhere.example/" + long })),
  await settle(api.core.plugin("http", "fetch", { url: "http://elsewhere.example/" + long })),
  await settle(api.core.plugin("http", "fetch", { url: P.url, headers: { ["\u00e9" + long]: "x" } })),
  await settle(api.core.invoke("y" + long, {})),
];
const shown = (r) => ({ ok: r.ok, length: String(r.error).length, start: String(r.error).slice(0, 80) });
await report("refused", { results: results.map(shown), within: within.map(shown) });
""".replace("@RESIZED@", _harness.RESIZED)


def test_arguments_of_64_mib_are_refused_within_bounds_and_refusals_quote_an_excerpt(launch, display):
    places = {"url": "http://localhost:8743/api"}
    program = launch(LARGE_ARGUMENTS_BODY, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    program.wait_report("go")
    start = _peak(program.proc.pid)
    _harness.tell_page_to_go_on(display)
    refused = program.wait_report("refused", timeout=900)
    grown = _peak(program.proc.pid) - start
    print(f"peak grown by {grown // MiB} MiB; refusals:", refused)
    everything = refused["results"] + refused["within"]
    assert not any(r["ok"] for r in everything), refused
    assert all(r["length"] <= SHORT_TEXT for r in everything), refused
    assert all(r["start"].startswith("command refused: the message takes") for r in refused["results"])
    starts = ["forbidden path: /bbb", "Not allowed to open url http://elsewhere.example/bbb",
              "url not allowed on the configured scope: http://elsewhere.example/bbb",
              "invalid args `headers` for command `plugin:http|fetch`: `\u00e9bbb", "command ybbb"]
    assert [r["start"][:len(s)] for r, s in zip(refused["within"], starts)] == starts
    assert grown <= REFUSED_ARGUMENTS_GROWTH, grown // MiB
    assert program.proc.poll() is None
