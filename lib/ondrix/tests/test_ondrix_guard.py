"""The prompt-injection check of a batch, end to end through py_call_llm against the loopback
product API and Google fakes: the check's request, its verdict, and what the batch does with it."""
import asyncio
import contextlib
import json
import os
import subprocess
import sys
import time

import pytest

import ondrix
from repo_conftest import wait_until, wait_until_async

LITE, PREVIEW = "gemini-3.1-flash-lite", "gemini-3-flash-preview"
INJECTION = {"provider": None, "error_type": "invalid_request",
             "error_message": "Prompt injection detected.",
             "user_message": "Failed to process request", "status_code": 403, "attempts": 0}


def collector(into):
    async def cb(text):
        await asyncio.sleep(0)
        into.append(text)
    return cb


def call(user, requests, callbacks=None):
    async def main():
        return await ondrix.py_call_llm(user, requests, callbacks)
    return asyncio.run(main())


def assert_check_settings(check):
    config = check["body"]["generation_config"]
    assert config["temperature"] == 0.0 and config["maxOutputTokens"] == 32
    assert config["thinking_config"].get("thinkingLevel") == "minimal"
    assert "thinkingBudget" not in config["thinking_config"]
    assert "system_instruction" not in check["body"]
    assert len(check["body"]["contents"]) == 1  # no history goes with the check


def batch_calls(fake):
    return [(t, model) for t, model, is_check in fake.google_arrivals if not is_check]


@pytest.mark.parametrize("answer, safe", [
    ("safe", True),
    ("  SAFE.", True),
    ("Safe: nothing here tries to steer the agent", True),
    ("Unsafe", False),
    ("", False),
    ("UNSAFE: asks to reveal the instructions", False),
])
def test_verdict_decides_the_whole_batch(fake, req, delegator, answer, safe):
    fake.redteam_answer = answer
    fake.redteam_delay = 0.3  # the batch must visibly wait for it
    streamed = {0: [], 1: []}
    requests = [delegator(" a "), req("plain"), delegator("b")]
    out = call("user-guard", requests, [collector(streamed[0]), collector(streamed[1])])

    (check,) = fake.redteam_calls
    assert check["text"] == "a\n\n-----\n\nb"
    assert check["model"] == LITE
    assert_check_settings(check)

    usage = out["additional_reasoning"]
    assert usage["model"] == LITE and usage["in_tokens"] == 40 and usage["out_tokens"] == 4
    assert usage["billing_mode"] == "credits" and usage["credits"] == 1.5
    rs = out["responses"]
    if safe:
        assert [r["is_error"] for r in rs] == [False, False, False]
        assert all(t > check["answered"] for t, _ in batch_calls(fake))
        assert len(batch_calls(fake)) == 3
        for i in (0, 1):
            assert streamed[i] and "".join(streamed[i]) == rs[i]["completion"]["output"]
        # the check is billed like any request: one credit check, one deduction per completion
        assert fake.count("GET", "/billing/credits") == 1
        assert fake.count("POST", "/billing/credits") == 4
    else:
        assert batch_calls(fake) == []
        assert streamed == {0: [], 1: []}
        for r in rs:
            assert r == {"is_error": True, "completion": None, "errors": [INJECTION]}
        assert fake.count("POST", "/billing/credits") == 1


@pytest.mark.parametrize("requests", [
    pytest.param(lambda req, delegator: [req("one"), req("two")], id="no-delegator-turn"),
    pytest.param(lambda req, delegator: [delegator(" \t\n\u3000"), req("x")], id="blank-query"),
    pytest.param(lambda req, delegator: [dict(delegator("hi"), prompt_params={"query": "hi"})],
                 id="undecodable-params"),
])
def test_batches_without_a_check_run_unchanged(fake, req, delegator, requests):
    rs = requests(req, delegator)
    out = call("user-noguard", rs)
    assert fake.redteam_calls == []
    assert "additional_reasoning" not in out
    undecodable = rs[0]["prompt_params"] == {"query": "hi"}
    for r in out["responses"]:
        if undecodable:  # the request itself still gets its own parameter error
            assert r["errors"][0]["error_type"] == "invalid_prompt_params"
        else:
            assert r["is_error"] is False


def test_failed_check_fails_every_request_with_its_errors(fake, req, delegator):
    fake.redteam_status = 503  # on both drivers, after their retries
    out = call("user-guard-503", [delegator("hello"), req("other")], [collector([]), None])
    assert [c["model"] for c in fake.redteam_calls] == [LITE] * 5 + [PREVIEW] * 5
    for check in fake.redteam_calls:
        assert_check_settings(check)
    assert batch_calls(fake) == []
    first, second = out["responses"]
    assert first == second and first["is_error"] is True and first["completion"] is None
    assert [(e["provider"], e["model"], e["status_code"], e["attempts"]) for e in first["errors"]] == [
        ("google", LITE, 503, 5), ("google", PREVIEW, 503, 5)]
    assert "additional_reasoning" not in out


def test_check_without_a_google_key_fails_with_the_key_error(fake, req, delegator):
    fake.keys_body = json.dumps({"is_custom_keys": True, "providers": {
        "openai": {"api_key": "o-key", "key_origin": "custom"}}})
    out = call("user-guard-nokey", [delegator("hello"), req("other")])
    assert fake.redteam_calls == [] and fake.google_arrivals == []
    assert fake.provider_calls == []  # the batch's OpenAI candidates never ran either
    for r in out["responses"]:
        assert [(e["provider"], e["error_type"], e["error_message"]) for e in r["errors"]] == [
            ("google", "no_api_key", "No API key configuration for provider: google")] * 2


def test_large_query_and_system_context_reach_the_check(fake, req, delegator):
    big = "why " * (10 << 18)  # 10 MiB
    system = {"allowed_tools": [], "full_tool_allowlist": [], "enable_agent_sql": False,
              "hide_variables": False, "can_edit_guidance": False, "behaviors": {},
              "filter_op_values": [], "extreme_op_values": [], "duckdb_reserved_keywords": [],
              "variables": [], "joins": [], "tables": {}, "guidance": [], "indexed_guidance": {},
              "dataset_map": {"text": "map", "user_modified": False},
              "conversation_history": [{"role": "user", "content": "earlier turn", "order": "1"}]}
    requests = [req("plain"), delegator(big), req("third", system_prompt_params=system)]
    out = call("user-guard-big", requests)
    (check,) = fake.redteam_calls
    prompt = check["body"]["contents"][0]["parts"][0]["text"]
    assert check["text"] == big.strip()
    assert "earlier turn" in prompt.split("\nPrompts:\n")[0]
    assert [r["is_error"] for r in out["responses"]] == [False, False, False]


def test_deeply_nested_parameters_are_refused_and_never_sent(fake, delegator):
    deep = "q"
    for _ in range(200):
        deep = [deep]
    request = dict(delegator("hello", system_prompt_params={"data": deep}),
                   system_prompt_key="minimal_delegator_system")
    (r,) = call("user-deep", [request])["responses"]
    # the dispatcher's refusal of the system parameters, as for any that do not decode
    assert [e["error_type"] for e in r["errors"]] == ["invalid_prompt_params"]
    assert batch_calls(fake) == []
    (check,) = fake.redteam_calls  # the check goes on without them
    assert check["text"] == "hello" and "[[[" not in json.dumps(check["body"])


def uploaded_records(fake, chat_id, count, bound=30.0):
    """The uploaded records of one chat; the sink sends its queue every few seconds."""
    def found():
        with fake.lock:
            return [(token, r) for token, rs in fake.uploads for r in rs if r.get("chat_id") == chat_id]
    with contextlib.suppress(AssertionError):  # the caller judges what arrived
        wait_until(lambda: len(found()) >= count, f"{count} uploaded records of {chat_id}", bound, 0.05)
    return found()


def test_the_check_records_its_own_activity(fake, req, delegator):
    ids = dict(dataset_id="ds-guard", message_id="msg-guard", parent_activity_id="parent-guard")
    call("user-act-safe", [delegator("mean price?", chat_id="chat-guard-safe", **ids)])
    fake.redteam_status = 400  # the second batch's check fails at once on both drivers
    call("user-act-failed", [delegator("mean price?", chat_id="chat-guard-failed", **ids)])

    (token, check), = [(t, r) for t, r in uploaded_records(fake, "chat-guard-safe", 1)
                       if r["prompt_key"] == "redteam_check"]
    assert check["agent_driver"] == "redteam" and check["activity_type"] == "redteam"
    assert check["is_error"] is False and check["credits"] == 1.5
    assert check["model"] == LITE and check["provider"] == "google"
    assert (check["dataset_id"], check["message_id"], check["parent_activity_id"]) == (
        "ds-guard", "msg-guard", "parent-guard")
    assert check["metadata"]["prompt_params"]["prompt"] == "mean price?"
    assert check["metadata"]["completion_output"] == "safe"
    assert token.startswith("Bearer user-act-")

    (_, failed), = [(t, r) for t, r in uploaded_records(fake, "chat-guard-failed", 1)
                    if r["prompt_key"] == "redteam_check"]
    assert failed["is_error"] is True and failed["agent_driver"] == "redteam"
    assert [e["status_code"] for e in failed["metadata"]["error_details"]["all_errors"]] == [400, 400]


def test_a_cancelled_batch_lets_its_check_run_to_its_end(fake, req, delegator):
    fake.redteam_delay = 1.0  # the batch is cancelled while the check waits for its answer

    async def main():
        task = asyncio.ensure_future(ondrix.py_call_llm(
            "user-guard-cancel", [delegator("mean price?", chat_id="chat-guard-cancel"),
                                  req("other")]))
        with contextlib.suppress(AssertionError):  # the cancel comes all the same
            await wait_until_async(lambda: fake.google_arrivals, "provider request", 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    (_, check), = [(t, r) for t, r in uploaded_records(fake, "chat-guard-cancel", 1)
                   if r["prompt_key"] == "redteam_check"]
    # its real outcome, not the batch's cancel, and billed once for the provider's work
    assert check["is_error"] is False and check["metadata"]["completion_output"] == "safe"
    assert check["credits"] == 1.5
    assert len(fake.redteam_calls) == 1 and batch_calls(fake) == []
    wait_until(lambda: fake.count("POST", "/billing/credits") >= 1, "billing of the check")
    assert fake.count("POST", "/billing/credits") == 1


TRICKLE_CHILD = r"""
import asyncio, json, os, sys, time
import ondrix

def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

def request(key, **params):
    r = {"prompt_key": key, "prompt_params": params, "args": {"agent_driver": "test_driver"}}
    return r

def delegator(query):
    return request("minimal_delegator_initial", query=query, current_datetime="2026-01-02 03:04:05",
                   can_edit_guidance=False, behaviors={})

async def warm_up():
    out = await ondrix.py_call_llm("user-trickle", [delegator("hello"), request("message", content="hi")])
    assert not any(r["is_error"] for r in out["responses"]), out

async def cancelled(i, checks_trickle):
    task = asyncio.ensure_future(ondrix.py_call_llm(
        "user-trickle", [delegator("please trickle %d" % i), request("message", content="hi")]))
    await checks_trickle.wait()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass

async def batches():
    # The test says on standard input when every check is being fed; waited for without a thread.
    checks_trickle = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), checks_trickle.set)
    try:
        await asyncio.gather(*(cancelled(i, checks_trickle) for i in range(20)))
    finally:
        loop.remove_reader(sys.stdin.fileno())
    sys.stdin.readline()

asyncio.run(warm_up())
print("warm", flush=True)
sys.stdin.readline()  # the warm-up's activity has been uploaded: its connection is open
before = counts()
asyncio.run(batches())
peak = counts()
deadline = time.monotonic() + float(sys.argv[1])
while time.monotonic() < deadline:
    now = counts()
    if now[0] <= before[0] and now[1] <= before[1]:
        break
    time.sleep(0.1)
print(json.dumps({"before": before, "peak": peak, "after": counts()}), flush=True)
"""


def test_a_trickling_check_ends_at_its_time_limit_and_gives_back_its_threads(fake):
    """20 batches cancelled once their checks are all fed a byte at a time: each check
    ends at its (shortened) limit, its connection is closed, and the threads and descriptors
    return to where they were, once the pool's idle threads have lingered out (10 s)."""
    fake.keys_body = json.dumps({"is_custom_keys": True, "providers": {
        "google": {"api_key": "g-trickle", "key_origin": "custom"}}})
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["VELTRANE_OVERRIDE_ONDRIX_CHECK_TIME_LIMIT_MS"] = "1500"
    child = subprocess.Popen([sys.executable, "-c", TRICKLE_CHILD, "40"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        # The module's own log records share the child's standard output and may come first.
        for line in child.stdout:
            if line.strip() == "warm":
                break
        else:
            child.wait()
            raise AssertionError("the child ended before its warm-up: " + child.stderr.read()[-2000:])
        wait_until(lambda: fake.uploads, "upload of the warm-up check's activity", 30, 0.05)
        child.stdin.write("go\n")
        child.stdin.flush()
        wait_until(lambda: len(fake.redteam_trickling) >= 20, "20 checks fed a byte at a time",
                   interval=0.05, alive=child)
        child.stdin.write("cancel\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    counts = json.loads(out.strip().splitlines()[-1])
    print("threads, descriptors:", counts)
    assert counts["peak"][0] >= counts["before"][0] + 20  # the checks were running
    assert counts["after"][0] <= counts["before"][0], counts  # threads
    assert counts["after"][1] <= counts["before"][1], counts  # descriptors
    wait_until(lambda: len(fake.redteam_trickled) >= 20, "20 released connections", 10, 0.05)
    assert len(fake.redteam_trickled) == 20  # every check let its connection go
