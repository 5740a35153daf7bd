"""End-to-end checks of the program against a scripted product API, analytics endpoint and update
server on 127.0.0.1: sign-in with retries and bad replies, the analytics events, and updates whose
packages and signatures the minisign tool makes here."""
import base64
import importlib.util
import json
import os
import pathlib
import shutil
import stat
import subprocess
import time

import pytest

from repo_conftest import wait_until


def _load(name):
    spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


FakeCloud = _load("fake_cloud").FakeCloud
_harness = _load("desktop_harness")
expected_machine_id, app_version = _harness.expected_machine_id, _harness.app_version


@pytest.fixture
def cloud():
    c = FakeCloud()
    yield c
    c.stop()


CALLS_BODY = r"""
const results = [];
for (const [cmd, args] of @CALLS@) results.push([cmd, await settle(window.__VELTRANE__.core.invoke(cmd, args))]);
await report("calls", results);
"""


def calls_body(calls):
    return CALLS_BODY.replace("@CALLS@", json.dumps(calls))


def test_sign_in_retries_classifies_and_keeps_the_token_file_whole(launch, cloud, tmp_path):
    tokens = {"is_new_user": False, "requires_authentication": False,
              "access_token": "a.b.c", "refresh_token": "r1"}
    cloud.auth_script = [
        (503, b"busy"), (429, b""), (200, json.dumps(tokens).encode()),   # retried, then saved
        (403, b"no"), (422, b"bad"),
        (200, b'{"is_new_user":true,"is_new_user":false,"requires_authentication":true}'),
        (200, b'{"is_new_user":"yes","requires_authentication":true}'),
        (200, 100 << 20),                                                  # a 100 MiB reply
        "hang", (200, b'{"access_token":"a2","refresh_token":"r2"}'),
    ] + [(503, b"down")] * 6
    calls = [
        ["check_email", {"email": "  Ana@Example.TEST "}],
        ["signup", {"email": "Ana@x"}], ["signup", {"email": "Ana@x"}],
        ["check_email", {"email": "a@x"}], ["check_email", {"email": "a@x"}],
        ["signup", {"email": "a@x"}],
        ["signup", {"email": "B@x", "name": "B", "roleDetail": "r"}],
        ["check_email", {"email": " \t "}],
        ["signup", {"email": "a@x"}],
    ]
    program = launch(calls_body(calls), extra_env={
        "VELTRANE_OVERRIDE_PRODUCT_API_BASE": cloud.base,
        "VELTRANE_OVERRIDE_AUTH_ATTEMPT_TIMEOUT_MS": "1000",
        "VELTRANE_OVERRIDE_ANALYTICS_HOST": cloud.base,
        "VELTRANE_OVERRIDE_ANALYTICS_KEY": "phc_test"})
    results = [r for _, r in program.wait_report("calls", timeout=240)]

    assert results[0] == {"ok": True, "value": tokens | {"email_request_id": None, "auth_reason": None}}
    err = [r.get("error") for r in results]
    assert err[1] == {"kind": "forbidden", "status": 403, "message": "HTTP 403"}
    assert err[2] == {"kind": "invalid_input", "status": 422, "message": "HTTP 422"}
    for e in (err[3], err[4], err[5]):
        assert e["kind"] == "unexpected" and e["status"] == 200, e
        assert e["message"].startswith("Response parse failed: "), e
    assert "duplicate" in err[3]["message"]
    assert results[6] == {"ok": True, "value": None}  # after a time-out
    assert err[7] == {"kind": "invalid_input", "status": None, "message": "Email is required"}
    assert err[8] == {"kind": "service_unavailable", "status": 503, "message": "HTTP 503"}

    paths = [p for p, _ in cloud.auth_requests]
    assert paths[:3] == ["/auth/sessions/check-email"] * 3 and paths[3] == "/auth/sessions/signup"
    assert len(paths) == 3 + 2 + 2 + 1 + 2 + 6  # the blank address sent nothing
    first = cloud.auth_requests[0][1]
    assert first == {"email": "ana@example.test", "machine_id": expected_machine_id(), "os": "linux",
                     "hostname": first["hostname"], "app_version": first["app_version"]}
    assert list(cloud.auth_requests[8][1]) == ["email", "name", "role", "role_detail", "machine_id",
                                               "os", "hostname", "app_version"]
    assert cloud.auth_requests[8][1]["role"] is None and cloud.auth_requests[8][1]["email"] == "B@x"

    token_file = tmp_path / "data" / "com.veltrane.app" / "auth_tokens.json"
    saved = json.loads(token_file.read_text())
    assert (saved["access_token"], saved["refresh_token"]) == ("a2", "r2")
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    # No record carries an address or a token.
    log = json.dumps(program.log_records())
    assert "ana@example.test" not in log and "r2" not in log.replace('"r2"', "")

    # Analytics: the boot (no service package here) and nothing else was reported on its own.
    boot = wait_until(lambda: [c for c in cloud.captures if c["event"] == "boot:failed"], "boot:failed capture")
    assert boot[0]["api_key"] == "phc_test" and boot[0]["distinct_id"] == expected_machine_id()
    props = boot[0]["properties"]
    assert (props["stage"], props["message"], props["os"], props["arch"]) == (
        "python_setup", "wheel_not_found", "linux", "x86_64")


def test_sign_in_quotes_no_reply_and_sends_a_sign_up_the_server_may_have_taken_once(launch, cloud):
    # A reply cut inside the token, a failed one that echoes a token, and a connection closed
    # after the request was read (the server may have signed the user up).
    cloud.auth_script = [(200, b'{"access_token":"eyJhbGciOi.tok-secret-part'),
                         (401, b'{"detail":"refused tok-secret"}'), "drop"]
    program = launch(calls_body([["signup", {"email": "a@x"}]] * 3), extra_env={
        "VELTRANE_OVERRIDE_PRODUCT_API_BASE": cloud.base})
    err = [r[1].get("error") for r in program.wait_report("calls", timeout=240)]
    assert err[0] == {"kind": "unexpected", "status": 200,
                      "message": "Response parse failed: invalid JSON at byte 43"}
    assert err[1] == {"kind": "unexpected", "status": 401, "message": "HTTP 401"}
    assert err[2]["kind"] == "unexpected" and err[2]["status"] is None, err[2]
    assert len(cloud.auth_requests) == 3  # the dropped sign-up was not sent again
    log = json.dumps(wait_until(lambda: [r for r in program.log_records() if r["msg"].startswith("[auth]")], "[auth] record"))
    assert "response parse failed" in log and "tok-secret" not in log


def test_launch_event_reaches_the_capture_endpoint(launch, cloud):
    program = launch(calls_body([["posthog_initialize_machine", {}]]), extra_env={
        "VELTRANE_OVERRIDE_ANALYTICS_HOST": cloud.base, "VELTRANE_OVERRIDE_ANALYTICS_KEY": "phc_test"})
    results = program.wait_report("calls")
    assert results[0][1] == {"ok": True, "value": expected_machine_id()}
    launched = [c for c in cloud.captures if c["event"] == "app:launched"]
    assert len(launched) == 1
    props = launched[0]["properties"]
    assert props["is_production"] is False  # a JSON boolean
    assert props["machine_id"] == expected_machine_id() and props["name"] == props["machine_id_readable"]
    assert props["name"].startswith("tester@") and len(props["git_sha"]) == 7
    assert (props["os"], props["arch"]) == ("linux", "x86_64")


def _minisign_key(folder, name):
    pub, sec = folder / f"{name}.pub", folder / f"{name}.sec"
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(pub), "-s", str(sec)], check=True,
                   capture_output=True)
    return pub, sec


def _sign(sec, path):
    subprocess.run(["minisign", "-S", "-s", str(sec), "-m", str(path)], check=True, capture_output=True)
    return base64.b64encode(pathlib.Path(f"{path}.minisig").read_bytes()).decode()


UPDATE_BODY = r"""
const events = [];
await window.__VELTRANE__.event.listen("update-progress", (e) => events.push(["progress", e.payload]));
await window.__VELTRANE__.event.listen("update-ready", (e) => events.push(["ready", e.payload]));
const results = [];
for (const cmd of @CALLS@) {
  results.push([cmd, await settle(window.__VELTRANE__.core.invoke(cmd, {})), events.splice(0)]);
}
await report("calls", results);
"""


def test_updates_install_only_verified_packages(launch, cloud, tmp_path, build_dir):
    if not shutil.which("minisign"):
        pytest.skip("the minisign tool is not installed")
    keys = tmp_path / "keys"
    keys.mkdir()
    pub, sec = _minisign_key(keys, "release")
    _, other_sec = _minisign_key(keys, "other")
    package = keys / "veltrane-0.2.0"
    package.write_bytes(os.urandom(200_000))
    good_sig = _sign(sec, package)
    other_sig = _sign(other_sec, package)
    cloud.packages = {"/pkg/good": (package.read_bytes(), None),
                      "/pkg/tampered": (package.read_bytes()[:-1] + bytes([package.read_bytes()[-1] ^ 0xFF]), None),
                      "/pkg/truncated": (package.read_bytes()[:100_000], 200_000)}

    def manifest(url, sig, version="0.2.0"):
        return (200, json.dumps({"version": version, "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z",
                                 "platforms": {"linux-x86_64": {"url": url, "signature": sig}}}).encode())

    base = cloud.base
    cloud.release_script = [
        manifest(f"{base}/pkg/good", good_sig),                  # check: available
        manifest(f"{base}/pkg/tampered", good_sig),              # bad signature
        manifest(f"{base}/pkg/good", other_sig),                 # signed by another key
        manifest(f"{base}/pkg/truncated", good_sig),             # cut short
        manifest("file:///etc/passwd", good_sig),                # pointing elsewhere
        manifest(f"{base}/pkg/good", "garbage"),                 # not a signature
        (200, b"\x00garbage{"),                                  # not a manifest
        manifest(f"{base}/pkg/good", good_sig, version="0.0.1"),  # older: nothing to do
    ]
    installed = tmp_path / "installed" / "veltrane"
    installed.parent.mkdir()
    installed.write_bytes(b"old program")
    # What an install that died mid-download left beside the program an hour ago.
    stale = installed.parent / ".veltrane.4242.0.tmp"
    stale.write_bytes(b"half a package")
    os.utime(stale, (time.time() - 3600, time.time() - 3600))
    env = {"VELTRANE_OVERRIDE_PRODUCT_API_BASE": base,
           "VELTRANE_OVERRIDE_UPDATER_PUBKEY": base64.b64encode(pub.read_bytes()).decode(),
           "VELTRANE_OVERRIDE_UPDATE_INSTALL_PATH": str(installed)}
    calls = ["check_for_updates"] + ["download_and_install_update"] * 7
    program = launch(UPDATE_BODY.replace("@CALLS@", json.dumps(calls)), extra_env=env)
    results = program.wait_report("calls")
    program.proc.terminate()
    assert program.wait_exit() == 0
    assert results[0][1] == {"ok": True, "value": {"status": "available", "version": "0.2.0", "notes": "Fixes"}}
    assert cloud.release_checks[0] == f"/releases/check/linux/{app_version(build_dir)}"
    errors = [r[1].get("error") for r in results[1:]]
    prefix = "Download/install failed: "
    assert errors[0].startswith(prefix + "signature verification failed: signature does not match"), errors[0]
    assert errors[1].startswith(prefix + "signature verification failed: signed by another key"), errors[1]
    # libcurl's own account of the cut-short transfer, said once
    assert errors[2] == prefix + "transfer closed with 100000 bytes remaining to read", errors[2]
    assert errors[3] == prefix + "package address not allowed: file:///etc/passwd"
    assert errors[4].startswith(prefix + "signature: "), errors[4]
    assert errors[5].startswith("Failed to check for update: the release manifest is not a JSON object")
    assert errors[6] == "No update available"
    # "update-ready" comes once the bytes are in, before the check that then refuses them.
    assert [e for e in results[1][2] if e[0] == "ready"] == [["ready", None]]
    assert installed.read_bytes() == b"old program"
    assert sorted(p.name for p in installed.parent.iterdir()) == ["veltrane"]

    cloud.release_script = [manifest(f"{base}/pkg/good", good_sig)]
    program = launch(UPDATE_BODY.replace("@CALLS@", json.dumps(["download_and_install_update"])), extra_env=env)
    results = program.wait_report("calls", count=2)  # the same report file as the first run
    assert results[0][1] == {"ok": True, "value": None}
    assert installed.read_bytes() == package.read_bytes()
    assert stat.S_IMODE(installed.stat().st_mode) == 0o755
    progress = [e[1]["progress"] for e in results[0][2] if e[0] == "progress"]
    assert progress and progress[-1] == 100 and progress == sorted(progress)
    assert results[0][2][-1] == ["ready", None]
    assert sorted(p.name for p in installed.parent.iterdir()) == ["veltrane"]


def test_updates_without_a_key_are_refused(launch, cloud):
    program = launch(calls_body([["check_for_updates", {}], ["download_and_install_update", {}]]),
                     extra_env={"VELTRANE_OVERRIDE_PRODUCT_API_BASE": cloud.base})
    results = program.wait_report("calls")
    for _, r in results:
        assert r == {"ok": False, "error": "Failed to build updater: no update-signing public key is configured"}
    assert cloud.release_checks == []
