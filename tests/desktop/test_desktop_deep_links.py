"""End-to-end checks of veltrane:// links and the single instance: a later launch hands its links
to the running program and ends with status 0, also after a restart; links the program starts
with are its current links; malformed links reach nothing; a link that comes while the page starts
reaches it; the instance key is a socket file in a private runtime folder, heard only between
processes of one user, and the same for every spelling of the data folder; a link that is not
delivered is named as refused and the launch fails."""
import contextlib
import hashlib
import http.server
import json
import os
import pathlib
import socket
import stat
import subprocess
import threading
import time

import pytest

from repo_conftest import QuietHTTPServer, wait_until

LINK_BODY = r"""
const current = await settle(window.__VELTRANE__.core.invoke("plugin:deep-link|get_current", {}));
await report("current", current);
await window.__VELTRANE__.event.listen("deep-link://new-url", (e) => {
  report("link", e.payload);
  if (e.payload.some((u) => u.includes("/restart"))) window.__VELTRANE__.core.invoke("restart_app", {});
});
await report("listening", null);
"""


def second_launch(program, *args):
    """A later launch of the same user with the same folders: it must hand over and end."""
    started = time.time()
    proc = subprocess.run([program.proc.args[0], *args], env=program.env, capture_output=True, timeout=60)
    return proc.returncode, time.time() - started, proc.stdout + proc.stderr


def test_later_launches_hand_their_links_over_also_after_a_restart(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    assert program.wait_report("current") == {"ok": True, "value": None}

    code, _, output = second_launch(program, "veltrane://open/a\x07b")  # a control character
    assert code == 2 and b"veltrane: link refused: the link in argument 1" in output, output
    code, _, output = second_launch(program, "--ignored", "veltrane://open/first?code=1", "veltrane://x/restart")
    assert code == 0, output
    first = program.wait_report("link")
    assert first == ["veltrane://open/first?code=1", "veltrane://x/restart"]

    # The restarted program holds the instance again and still receives links.
    program.wait_report("listening", count=2)
    assert program.proc.poll() is None
    code, _, output = second_launch(program, "veltrane://open/after?code=2")
    assert code == 0, output
    assert program.wait_report("link", count=2) == ["veltrane://open/after?code=2"]
    assert len([r for r in program.reports() if r["kind"] == "link"]) == 2

    # The log names links by scheme, host and path; the query never reaches it. The record is
    # written on the main loop after the page got the event (the first instance may have been
    # replaced before it wrote its own), so the restarted one's is waited for.
    records = wait_until(lambda: _records_with(program, "veltrane://open/after"), "record of the link",
                         detail=lambda: json.dumps(program.log_records())[-2000:])
    assert "[DEEPLINK] Received deep link" in records
    assert "code=1" not in records and "code=2" not in records


def _records_with(program, text):
    """The program's log records as one text, once it holds `text`."""
    records = json.dumps(program.log_records())
    return records if text in records else None


def test_links_the_program_starts_with_are_its_current_links(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    program.proc.kill()
    program.proc.wait(30)
    # The same folders and page, started with a link on the command line.
    proc = subprocess.Popen([program.proc.args[0], "veltrane://start/here?x=1", "veltrane://bad\x01"],
                            env=program.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        found = wait_until(lambda: (f := [r for r in program.reports() if r["kind"] == "current"])[1:] and f,
                           "second report", alive=proc)
        assert found[1]["data"] == {"ok": True, "value": ["veltrane://start/here?x=1"]}
    finally:
        proc.kill()
        proc.wait(30)


def instance_name(env):
    """The name of the program's instance key (user id and data folder)."""
    data_dir = pathlib.Path(env["XDG_DATA_HOME"]) / "com.veltrane.app"
    key = f"{os.getuid()}\0{data_dir}".encode()
    return "com.veltrane.app." + hashlib.sha256(key).hexdigest()[:32]


@contextlib.contextmanager
def instance_address(program):
    """The socket file the program's instance listens on, in its private runtime folder, as a path
    short enough for a socket address (through the folder's descriptor)."""
    folder = os.open(pathlib.Path(program.env["XDG_RUNTIME_DIR"]) / "com.veltrane.app", os.O_RDONLY | os.O_DIRECTORY)
    try:
        yield f"/proc/self/fd/{folder}/{instance_name(program.env)}"
    finally:
        os.close(folder)


# Another user's process listening on the abstract name the key had before it became a file.
FOREIGN_HOLDER = r"""
import select, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + sys.argv[1])
s.listen(4)
print("ready", flush=True)
if select.select([s], [], [], 120)[0]:
    print("connected", flush=True)
"""


# Another user's socket bound to that name without listening: a connect to it is refused.
FOREIGN_BINDER = r"""
import select, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + sys.argv[1])
print("ready", flush=True)
select.select([], [], [], 120)
"""


def as_nobody(argv):
    """Popen arguments that run `argv` as the user nobody: straight away as root, else through
    passwordless sudo (the test command's user with sudo); None when neither can."""
    if os.getuid() == 0:
        return {"args": argv, "user": "nobody", "cwd": "/"}
    probe = subprocess.run(["sudo", "-n", "-u", "nobody", "--", "true"], capture_output=True,
                           stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        return None
    return {"args": ["sudo", "-n", "-u", "nobody", "--", *argv], "cwd": "/"}


def foreign_holder_of_the_name(script=FOREIGN_HOLDER):
    """A list that will hold the other user's process, and the prepare step that starts it on the
    abstract name of the program's key; skips the test when no process can run as another user."""
    holder_args = as_nobody(["/usr/bin/python3.11", "-c", script])
    if holder_args is None:
        pytest.skip("needs root or passwordless sudo (sudo -n) to run a process as another user")
    holder = []

    def take_the_name_first(_, env):
        args = {**holder_args, "args": [*holder_args["args"], instance_name(env)]}
        holder.append(subprocess.Popen(**args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       text=True))
        assert holder[0].stdout.readline().strip() == "ready"

    return holder, take_the_name_first


def test_the_key_is_a_private_socket_file_no_other_user_can_take(launch, tmp_path):
    holder, take_the_old_key_first = foreign_holder_of_the_name()

    link = "veltrane://auth/callback?code=one-time"
    program = launch(LINK_BODY, prepare=take_the_old_key_first, args=[link])
    try:
        assert program.wait_report("current") == {"ok": True, "value": [link]}
        program.wait_report("listening")
        folder = tmp_path / "runtime" / "com.veltrane.app"
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700 and folder.stat().st_uid == os.getuid()
        assert stat.S_ISSOCK((folder / instance_name(program.env)).stat().st_mode)
        # The program is the instance: a later launch hands over to it, not to the other user.
        code, _, output = second_launch(program, "veltrane://open/next")
        assert code == 0, output
        assert program.wait_report("link") == ["veltrane://open/next"]
    finally:
        holder[0].terminate()  # sudo passes a termination on to the holder; it cannot pass a kill
        out, _ = holder[0].communicate(timeout=30)
    assert "connected" not in out
    assert not [r for r in program.log_records() if "instance of its own" in r["msg"]]


SILENT_PEERS = 40


def test_a_silent_peer_delays_no_later_launch(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    # Peers that never speak, each dropped after the 2 s a peer may take: served one after another
    # they would hold a later launch for 80 s, longer than second_launch waits for it. Served
    # beside them, the launch ends however slowly the machine runs (no check of when a silent one
    # is dropped, which a loaded machine may reach before the launch has even started).
    with contextlib.ExitStack() as peers:
        silent = [peers.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
                  for _ in range(SILENT_PEERS)]
        with instance_address(program) as address:
            for peer in silent:
                peer.connect(address)
        code, _, output = second_launch(program, "veltrane://open/past-the-silent-one")
        assert code == 0, output
        assert program.wait_report("link") == ["veltrane://open/past-the-silent-one"]


def test_an_oversized_hand_over_is_refused_by_the_launch_itself(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    # 1.2 MB of arguments (one argument may hold at most 128 KiB).
    code, _, output = second_launch(program, "veltrane://open/big", *(["x" * 120_000] * 10))
    assert code != 0
    assert b"more than the 1048576 bytes" in output, output[-400:]
    assert [r for r in program.reports() if r["kind"] == "link"] == []
    assert program.proc.poll() is None


def test_link_bytes_that_are_not_utf8_are_refused_on_hand_over_as_at_start(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    code, _, output = second_launch(program, b"veltrane://open/\xff-mangled")
    assert code == 2 and b"it is not UTF-8 text" in output, output
    code, _, output = second_launch(program, "veltrane://open/good")
    assert code == 0, output
    assert program.wait_report("link") == ["veltrane://open/good"]


class Gate:
    """A loopback endpoint on the service port that the page polls: 503 until opened."""

    def __init__(self, port):
        self.open = False
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200 if gate.open else 503)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = QuietHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# At document start: tells the test the page is there, and holds the page's frontend_ready until
# the test opens the gate; only then does the page listen for links and say it is ready.
HELD_START = r"""
(function () {
  const api = window.__VELTRANE__;
  const invoke = api.core.invoke;
  const port = window.__VELTRANE_CONFIG__.apiPort;
  const opened = (async () => {
    for (;;) {
      try { if ((await fetch(`http://127.0.0.1:${port}/go`, { cache: "no-store" })).ok) return; } catch (e) {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  api.core.invoke = (cmd, args) => cmd !== "frontend_ready" ? invoke(cmd, args) : opened.then(async () => {
    await api.event.listen("deep-link://new-url", (e) => invoke("__test_report", { kind: "link", data: e.payload }));
    return invoke(cmd, args);
  });
  invoke("__test_report", { kind: "loaded", data: null });
})();
"""

EARLY_BODY = r"""
await report("current", await settle(window.__VELTRANE__.core.invoke("plugin:deep-link|get_current", {})));
"""


def test_a_link_handed_over_while_the_page_starts_reaches_it(launch, free_port):
    gate = Gate(free_port())
    try:
        program = launch(EARLY_BODY, prelude=HELD_START,
                         extra_env={"VELTRANE_OVERRIDE_SERVICE_PORT": str(gate.server.server_address[1])})
        program.wait_report("loaded")
        code, _, output = second_launch(program, "veltrane://auth/callback?code=early")
        assert code == 0, output
        gate.open = True
        assert program.wait_report("current") == {"ok": True, "value": ["veltrane://auth/callback?code=early"]}
        assert program.wait_report("link", timeout=30) == ["veltrane://auth/callback?code=early"]
    finally:
        gate.close()


def test_a_launch_with_another_runtime_folder_still_finds_the_running_instance(launch, tmp_path):
    """The runtime folder comes from the launch's environment, the data folder does not: a later
    launch without XDG_RUNTIME_DIR, with a relative one or with another folder hands over to the
    instance on its data folder instead of running as a second one."""
    program = launch(LINK_BODY)
    program.wait_report("listening")
    other = tmp_path / "other-runtime"
    other.mkdir(mode=0o700)
    without = {k: v for k, v in program.env.items() if k != "XDG_RUNTIME_DIR"}
    for n, env in enumerate([without, {**without, "XDG_RUNTIME_DIR": "relative/run"},
                             {**without, "XDG_RUNTIME_DIR": str(other)}]):
        link = f"veltrane://open/elsewhere-{n}"
        proc = subprocess.run([program.proc.args[0], link], env=env, capture_output=True, timeout=60)
        assert proc.returncode == 0, (n, proc.stdout + proc.stderr)
        assert program.wait_report("link", count=n + 1) == [link]
    assert program.proc.poll() is None


@pytest.mark.parametrize("script", [FOREIGN_HOLDER, FOREIGN_BINDER], ids=["listening", "bound only"])
def test_a_launch_whose_instance_name_another_user_holds_runs_at_once_with_its_link(launch, tmp_path, script):
    """Another user holds the abstract name, so a launch without a runtime folder cannot reach the
    instance that runs on its data folder: it runs at once as an instance of its own, says why,
    and keeps its link for its own page; the other user's process is sent nothing."""
    holder, take_the_name_first = foreign_holder_of_the_name(script)

    program = launch(LINK_BODY, prepare=take_the_name_first)
    link = "veltrane://auth/callback?code=stranded"
    output = tmp_path / "second-launch.log"
    try:
        program.wait_report("listening")
        env = {k: v for k, v in program.env.items() if k != "XDG_RUNTIME_DIR"}
        with open(output, "wb") as out:
            second = subprocess.Popen([program.proc.args[0], link], env=env, stdout=out,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            # Its own page's report comes after the first instance's; the wait ends too when the
            # launch ends instead.
            currents = wait_until(lambda: [r for r in program.reports() if r["kind"] == "current"][1:],
                                  "the second launch's page", alive=second, detail=output.read_text)
            assert currents[0]["data"] == {"ok": True, "value": [link]}, output.read_text()
            assert second.poll() is None, output.read_text()
        finally:
            second.kill()
            second.wait(30)
    finally:
        holder[0].terminate()
        out, _ = holder[0].communicate(timeout=30)
    assert "connected" not in out
    said = output.read_text()
    assert "veltrane: running as an instance of its own: an instance runs on the data folder" in said, said
    assert "the instance key is held by a socket of user" in said, said
    assert "cannot hand this launch over" not in said, said
    assert program.proc.poll() is None
    assert not [r for r in program.reports() if r["kind"] == "link"]


REFUSED_LINKS = [
    ("veltrane://open/" + "a" * 8984, "it is 9000 bytes long, more than the 8192 bytes a link may take"),
    (b"veltrane://open/\xff-mangled", "it is not UTF-8 text"),
    ("veltrane://open/a\x07b", "it holds a control character (0x07) at byte 18"),
    ("veltrane://open/%zz?code=hidden", "it holds a percent sign not followed by two hexadecimal digits at byte 17"),
]


def test_a_link_that_is_not_delivered_is_named_as_refused_and_the_launch_fails(launch):
    """Each refused link is named with its reason on the launch's standard error and in the running
    instance's log, the launch ends with status 2, and the links beside it still arrive."""
    program = launch(LINK_BODY)
    program.wait_report("listening")
    for n, (link, why) in enumerate(REFUSED_LINKS):
        good = f"veltrane://open/beside-{n}"
        code, _, output = second_launch(program, good, link)
        said = f"the link in argument 2: {why}"
        assert code == 2, (why, output)
        assert f"veltrane: link refused: {said}\n".encode() in output, (why, output)
        assert program.wait_report("link", count=n + 1) == [good]
        records = wait_until(lambda: _records_with(program, f"[DEEPLINK] Refused deep link: {said}"),
                             f"refusal record ({why})", detail=lambda: json.dumps(program.log_records())[-2000:])
    # A launch whose only link is refused hands nothing over and fails too.
    code, _, output = second_launch(program, "veltrane://open/%zz")
    assert code == 2, output
    assert b"a" * 100 not in output and b"code=hidden" not in output
    assert "code=hidden" not in records and "a" * 100 not in records
    assert program.proc.poll() is None
    assert len([r for r in program.reports() if r["kind"] == "link"]) == len(REFUSED_LINKS)


def test_a_launch_that_spells_the_data_folder_another_way_hands_its_link_over(launch, tmp_path):
    """One instance per data folder whatever its spelling: a later launch whose data folder is
    named through a symbolic link, `/./`, `//` or `x/..` hands its link over and ends with 0."""
    program = launch(LINK_BODY)
    program.wait_report("listening")
    (tmp_path / "data-link").symlink_to(tmp_path / "data")
    (tmp_path / "x").mkdir()
    for n, spelled in enumerate([str(tmp_path / "data-link"), f"{tmp_path}/./data", f"{tmp_path}//data",
                                 f"{tmp_path}/x/../data"]):
        link = f"veltrane://open/spelled-{n}"
        proc = subprocess.run([program.proc.args[0], link], env={**program.env, "XDG_DATA_HOME": spelled},
                              capture_output=True, timeout=60)
        assert proc.returncode == 0, (spelled, proc.stdout + proc.stderr)
        assert program.wait_report("link", count=n + 1) == [link]
    assert program.proc.poll() is None
