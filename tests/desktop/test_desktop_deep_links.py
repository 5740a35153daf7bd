"""End-to-end checks of veltrane:// links and the single instance: a later launch hands its links
to the running program and ends with status 0, also after a restart; links the program starts
with are its current links; malformed links reach nothing."""
import json
import subprocess
import time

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
    assert code == 0, output
    code, _, output = second_launch(program, "--ignored", "veltrane://open/first?code=1", "veltrane://x/restart")
    assert code == 0, output
    first = program.wait_report("link")
    assert first == ["veltrane://open/first?code=1", "veltrane://x/restart"]

    # The restarted program holds the instance again and still receives links.
    program.wait_report("listening", count=2)
    assert program.proc.poll() is None
    code, _, output = second_launch(program, "veltrane://open/after")
    assert code == 0, output
    assert program.wait_report("link", count=2) == ["veltrane://open/after"]
    assert len([r for r in program.reports() if r["kind"] == "link"]) == 2

    # The log names links by scheme, host and path; the query never reaches it.
    records = json.dumps(program.log_records())
    assert "[DEEPLINK] Received deep link" in records
    assert "code=1" not in records and "veltrane://open/first" in records


def test_links_the_program_starts_with_are_its_current_links(launch):
    program = launch(LINK_BODY)
    program.wait_report("listening")
    program.proc.kill()
    program.proc.wait(30)
    # The same folders and page, started with a link on the command line.
    proc = subprocess.Popen([program.proc.args[0], "veltrane://start/here?x=1", "veltrane://bad\x01"],
                            env=program.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 120
        while len(found := [r for r in program.reports() if r["kind"] == "current"]) < 2:
            assert time.time() < deadline and proc.poll() is None, "no second report"
            time.sleep(0.05)
        assert found[1]["data"] == {"ok": True, "value": ["veltrane://start/here?x=1"]}
    finally:
        proc.kill()
        proc.wait(30)
