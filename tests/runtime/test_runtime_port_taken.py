"""A service port that another program holds, seen from the runtime harness: the boot never takes
that program's answer for its own service, ends as soon as its own service thread has ended, and
the set-up command that comes after it answers with the reason, which names the port."""
import pytest


# Kinds of holder (tests/runtime/conftest.py HOLDERS): one that says it is fine, one that is not
# ready, one that takes the connection and never answers.
@pytest.mark.parametrize("holder", ["healthy", "unavailable", "silent"])
def test_a_taken_port_ends_the_boot_at_once_and_the_next_set_up_command_says_why(
        holder, box, harness, resources, peers, hold_port):
    hold_port(box.port, holder)
    # A bound only: a first start sets the environment up, minutes on a loaded machine.
    run = box.run(harness, resources, "--setup-after", timeout=400)
    reason = (f"The application service has stopped (OSError: [Errno 98] Address already in use); "
              f"is another program using port {box.port}?")
    assert run.events("server-ready") == [] and run.analytics("boot:completed") == []
    # The boot's run had started its service thread, yet that is no success to hand out now.
    assert [l["setup_after"] for l in run.lines if "setup_after" in l] == [reason]
    assert run.has_log("Python server error: OSError: [Errno 98] Address already in use")
    assert f"The application service did not start: {reason}" in run.logs(0)
    assert not run.has_log("http_ready") and 1.0 not in run.progress
