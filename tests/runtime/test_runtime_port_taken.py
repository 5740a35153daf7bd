"""A service port that another program holds, seen from the runtime harness: the boot never takes
that program's answer for its own service and ends as soon as its own service thread has ended;
the status command then names the port."""
import pathlib

import pytest

FAKES = pathlib.Path(__file__).resolve().parent / "fakes"


# Kinds of holder (tests/runtime/conftest.py HOLDERS): one that says it is fine, one that is not
# ready, one that takes the connection and never answers.
@pytest.mark.parametrize("holder", ["healthy", "unavailable", "silent"])
def test_a_taken_port_ends_the_boot_at_once_and_the_status_names_the_port(
        holder, box, harness, resources, peers, hold_port):
    hold_port(box.port, holder)
    # A bound only: a first start sets the environment up, minutes on a loaded machine.
    run = box.run(harness, resources, "--setup-after", timeout=400)
    reason = f"The application service could not start: port {box.port} is in use by another program."
    assert run.events("server-ready") == [] and run.analytics("boot:completed") == []
    # The page's status command names the port at once; a later set-up command runs a set-up
    # of its own (it answers once its own service thread has started).
    status = next(l["status_before"] for l in run.lines if "status_before" in l)
    assert status == {"setup": "done", "running": False, "listening": False, "port_in_use": True,
                      "error": reason}
    assert [l["setup_after"] for l in run.lines if "setup_after" in l] == [None]
    assert run.has_log("Python server error: OSError: [Errno 98] Address already in use")
    # One sentence, said once.
    assert reason in run.logs(0)
    assert not [m for m in run.logs(0) if m.count("The application service") > 1]
    assert not run.has_log("http_ready") and 1.0 not in run.progress


# Another program on [::1] with the service's port, while the service listens on 127.0.0.1: once
# the service listens, the health request goes to it, so the neighbour changes nothing, whatever
# it answers (before that, requests fall through to it and do not count).
@pytest.mark.parametrize("holder", ["healthy", "unavailable", "silent"])
def test_an_ipv6_neighbour_on_the_port_does_not_hold_up_the_start(
        holder, box, harness, resources, peers, hold_port):
    hold_port(box.port, holder, "::1")
    run = box.run(harness, resources, "--shutdown-after-ready", timeout=400)
    assert run.events("server-ready") == [None]
    assert len(run.analytics("boot:completed")) == 1
    assert not run.has_log("Health check exceeded")
    assert not run.logs(0), run.logs(0)


# The other way round: the service listens on [::1] and another program on 127.0.0.1, which a
# request to localhost tries first. Once the service listens, its requests are seen going to the
# other program: the boot ends at once naming the port, and the page's status says so while the
# service thread still runs.
def test_requests_that_go_to_another_program_while_the_service_listens_end_the_start_at_once(
        box, harness, own_resources, peers, hold_port, wheel_builder):
    version = next((own_resources / "dist").glob("*.whl")).name.split("-")[1]
    wheel_builder(FAKES / "environment_service", "veltrane", "veltrane", version,
                  own_resources / "dist")
    box.env["VELTRANE_TEST_SERVICE_ADDRESS"] = "::1"
    hold_port(box.port, "healthy")
    run = box.run(harness, own_resources, "--setup-after", timeout=400)
    reason = f"The application service could not start: port {box.port} is in use by another program."
    assert run.events("server-ready") == [] and run.analytics("boot:completed") == []
    assert run.logs(0) == [reason]
    assert [l["boot_stopped"] for l in run.lines if "boot_stopped" in l] == [
        {"step": "Starting the application service", "text": reason}]
    status = next(l["status_before"] for l in run.lines if "status_before" in l)
    assert status == {"setup": "done", "running": True, "listening": False, "port_in_use": True,
                      "error": reason}
    # "Try again" beside the running service starts nothing.
    assert [l["setup_after"] for l in run.lines if "setup_after" in l] == [None]
    assert [m for m in run.logs() if m == "Starting Python thread..."] == ["Starting Python thread..."]
