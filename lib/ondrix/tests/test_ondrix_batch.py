"""py_call_llm end to end against the loopback product API and Google fakes."""
import asyncio
import contextlib
import inspect
import json
import threading
import time

import pytest

import ondrix
from repo_conftest import wait_until_async


def run(coro):
    return asyncio.run(coro)


def test_module_surface():
    names = [n for n in vars(ondrix) if not n.startswith("__")]
    assert names == ["py_call_llm", "validate_key", "clear_api_keys_cache", "MAX_POINT_CLOUD_POINTS",
                     "py_generate_activity_id", "py_update_activity_sink_jwt", "py_submit_activity"]
    assert str(inspect.signature(ondrix.py_call_llm)) == "(user_id, requests, stream_callbacks=None)"
    assert str(inspect.signature(ondrix.validate_key)) == "(provider, api_key, params=None)"
    assert ondrix.MAX_POINT_CLOUD_POINTS == 50000 and type(ondrix.MAX_POINT_CLOUD_POINTS) is int
    assert ondrix.clear_api_keys_cache() is None


def test_bad_arguments_raise_before_anything_is_sent(fake, req):
    good = req("hello")
    cases = [
        (("u",), {}, TypeError, None),
        ((1, [good]), {}, TypeError, "user_id"),
        (("u", "abc"), {}, TypeError, "requests"),
        (("u", [good], "x"), {}, TypeError, "stream_callbacks"),
        (("u", [good]), {"bogus": 1}, TypeError, None),
        (("u", [{"prompt_key": "message", "prompt_params": {}}]), {}, ValueError,
         "Invalid request: missing field `args`"),
        (("u", [{"prompt_key": "message", "prompt_params": {}, "args": None}]), {}, ValueError,
         "Invalid request: unexpected type: 'NoneType' object cannot be converted"),
        (("u", [{"prompt_params": {}, "args": {"agent_driver": "a"}}]), {}, ValueError,
         "Invalid request: missing field `prompt_key`"),
        (("u", [dict(good, args={"agent_driver": "a", "chat_history": [
            {"role": "user", "prompt_key": "Message", "prompt_params": {"content": "x"}}]})]), {},
         ValueError, "unknown variant `user`, expected one of `User`, `Assistant`, `System`"),
        (("u", [dict(good, args={"agent_driver": "a", "thinking": {"budget_tokens": -1}})]), {},
         ValueError, "out of range integral type conversion attempted"),
        (("u", [dict(good, args={"agent_driver": "a", "thinking": {"level": "High"}})]), {},
         ValueError, "expected one of `minimal`, `low`, `medium`, `high`"),
        (("u", [dict(good, args={"agent_driver": "a", "metadata": b"raw"})]), {}, ValueError,
         "unsupported type bytes"),
        (("u", [{1: "x"}]), {}, ValueError, "dict keys must have type str"),
        (("u", [dict(good, prompt_key="Message")]), {}, ValueError, "Unknown prompt key: Message"),
    ]

    async def main():
        for args, kwargs, exc, text in cases:
            with pytest.raises(exc) as info:
                ondrix.py_call_llm(*args, **kwargs)
            if text:
                assert text in str(info.value), (args, str(info.value))

    run(main())
    assert STATE_requests(fake) == []
    with pytest.raises(RuntimeError):
        ondrix.py_call_llm("u", [good])  # no running loop
    assert STATE_requests(fake) == []


def STATE_requests(fake):
    return list(fake.requests)


def test_missing_credential_answers_every_request(fake, req):
    async def main():
        return await ondrix.py_call_llm(None, [req("a"), dict(req("b"), prompt_key="nope"), req("c")])

    out = run(main())
    assert list(out) == ["responses"]
    assert len(out["responses"]) == 3
    for r in out["responses"]:
        assert r == {"is_error": True, "completion": None, "errors": [{
            "provider": "notreached", "error_type": "auth_missing",
            "error_message": "You are not authenticated. Please log in to continue.",
            "user_message": "You are not authenticated. Please log in to continue.",
            "status_code": 401, "attempts": 0}]}
    assert fake.requests == []


def test_batch_runs_concurrently_in_order_with_streaming_and_billing(fake, req):
    got = {0: [], 2: []}

    def collector(i):
        async def cb(text):
            await asyncio.sleep(0)
            got[i].append(text)
        return cb

    requests = [req("first delay=400"), req("second delay=10 %s" % ("x" * 40)),
                req("third delay=200", chat_id="c1", dataset_id="d1")]

    async def main():
        start = time.monotonic()
        out = await ondrix.py_call_llm("user-batch", requests, [collector(0), None, collector(2)])
        return out, time.monotonic() - start

    out, elapsed = run(main())
    assert elapsed < 1.2  # the three provider calls overlapped
    rs = out["responses"]
    assert [r["is_error"] for r in rs] == [False, False, False]
    for i, r in enumerate(rs):
        prompt = requests[i]["prompt_params"]["content"]
        c = r["completion"]
        assert c["output"].startswith("echo: " + prompt.split()[0]), c["output"]
        assert c["model"] == "gemini-3.1-flash-lite"
        assert c["usage"]["billing_mode"] == "credits" and c["usage"]["credits"] == 1.5
        assert c["usage"]["cache_5m"] is None and c["usage"]["cache_read"] is None
        assert c["inference_id"] == r["activity_data"]["activity_id"]
        assert c["chat_history"][-2]["role"] == "User"
        assert c["chat_history"][-2]["prompt_params"] == {"content": prompt}
        assert c["chat_history"][-1] == {"role": "Assistant", "prompt_key": "Message",
                                         "prompt_params": {"content": c["output"]},
                                         "thinking": "mulling"} or i != 1
    # streamed requests: every piece in order, whole text equals the completion
    for i in (0, 2):
        assert len(got[i]) >= 2 and "".join(got[i]) == rs[i]["completion"]["output"]
    assert rs[1]["completion"]["thinking_trace"] == "mulling"  # whole reply, thought part
    assert rs[0]["completion"]["usage"]["in_tokens"] == 10
    assert rs[0]["completion"]["usage"]["out_tokens"] == 12
    assert rs[2]["activity_data"]["dataset_id"] == "d1"
    assert "dataset_id" in rs[0]["activity_data"] and rs[0]["activity_data"]["dataset_id"] is None
    # keys fetched once, credits checked once for the batch, deducted once per completion
    assert fake.count("GET", "/org/api-keys") == 1
    assert fake.count("GET", "/billing/credits") == 1
    assert fake.count("POST", "/billing/credits") == 3
    deductions = [json.loads(b) for m, p, _, b in fake.requests if m == "POST" and p == "/billing/credits"]
    assert sorted(d["inference_id"] for d in deductions) == sorted(r["activity_data"]["activity_id"] for r in rs)
    assert all(list(d) == ["cost_usd", "inference_id"] for d in deductions)
    # the wire: bearer credential and user agent to the product API, encoded key to Google
    m, p, headers, _ = next(r for r in fake.requests if r[1].startswith("/org/api-keys"))
    assert headers["Authorization"] == "Bearer user-batch" and headers["User-Agent"] == "ondrix/0.1.0"
    g = [r for r in fake.requests if r[1].startswith("/v1alpha/")]
    assert all(r[1].endswith("?key=g-key%26x%3D1") for r in g)
    assert sum(":streamGenerateContent" in r[1] for r in g) == 2


def test_one_failed_request_does_not_spoil_the_others(fake, req):
    custom_keys = {"is_custom_keys": True,
                   "providers": {"google": {"api_key": "mine", "key_origin": "custom"}}}
    fake.keys_body = json.dumps(custom_keys)
    cases = ["status=400", "garbage", "truncated", "huge", "blocked", "drop"]

    async def main():
        return await ondrix.py_call_llm("user-mixed", [req("fine")] + [req(c) for c in cases])

    rs = run(main())["responses"]
    assert rs[0]["is_error"] is False
    assert rs[0]["completion"]["usage"]["billing_mode"] == "custom_keys"
    assert rs[0]["completion"]["usage"]["credits"] == 0.0
    expected = {
        "status=400": ("provider_invalid_request", 400),
        "garbage": ("provider_response_invalid", None),
        "truncated": ("provider_unavailable", None),
        "huge": ("provider_unavailable", None),
        "blocked": ("provider_invalid_request", 400),
        "drop": ("provider_unavailable", None),
    }
    for case, r in zip(cases, rs[1:]):
        assert r["is_error"] is True and r["completion"] is None, case
        # the Google attempt, then the candidates without a key, in driver order
        err, *skipped = r["errors"]
        assert [(e["provider"], e["error_type"], e["attempts"]) for e in skipped] == [
            ("openai", "no_api_key", 0), ("openai", "no_api_key", 0), ("bedrock", "no_api_key", 0)]
        assert skipped[0]["error_message"] == "No API key configuration for provider: openai"
        code, status = expected[case]
        assert (err["error_type"], err["status_code"]) == (code, status), (case, err)
        assert err["provider"] == "google" and err["model"] == "gemini-3.1-flash-lite"
        assert err["attempts"] == 5
        assert "mine" not in err["error_message"] and "key=" not in err["error_message"]
        assert r["activity_data"]["is_error"] is True
    assert "blocked by safety filters. Reason: SAFETY" in rs[5]["errors"][0]["error_message"]
    # custom keys: no credit requests at all
    assert fake.count("GET", "/billing/credits") == 0 and fake.count("POST", "/billing/credits") == 0


@pytest.mark.parametrize("status", [408, 429, 500, 502, 503, 529])
def test_retried_statuses_then_success(fake, req, status):
    async def main():
        return await ondrix.py_call_llm("user-retry-%d" % status, [req("status=%d times=2" % status)])

    (r,) = run(main())["responses"]
    assert r["is_error"] is False and r["errors"] == []
    assert fake.calls_by_prompt and max(fake.calls_by_prompt.values()) == 3


def test_key_fetch_failures_answer_the_whole_batch(fake, req):
    cases = [
        (503, "boom", "cloud_api_unavailable", "Authentication service unavailable: HTTP 503"),
        (504, "gateway", "failed_to_fetch_keys", "Failed to fetch API keys: HTTP 504 - gateway"),
        (401, "nope", "failed_to_fetch_keys", "Failed to fetch API keys: HTTP 401 - nope"),
        (200, '{"is_custom_keys": false}', "failed_to_fetch_keys", "Failed to parse API keys response"),
    ]
    for i, (status, body, code, message) in enumerate(cases):
        fake.keys_status, fake.keys_body = status, body

        async def main():
            return await ondrix.py_call_llm("user-keys-%d" % i, [req("a"), req("b")])

        rs = run(main())["responses"]
        assert len(rs) == 2 and rs[0] == rs[1]
        (err,) = rs[0]["errors"]
        assert err["error_type"] == code and err["error_message"].startswith(message), err
        assert err["status_code"] == (500 if status == 200 else status)
        assert not any(p.startswith("/v1alpha/") for _, p, _, _ in fake.requests)


def test_keys_fetched_once_under_concurrent_batches(fake, req):
    fake.keys_delay = 0.3

    async def main():
        return await asyncio.gather(*[ondrix.py_call_llm("user-single", [req("x%d" % i)]) for i in range(4)])

    outs = run(main())
    assert all(not o["responses"][0]["is_error"] for o in outs)
    assert fake.count("GET", "/org/api-keys") == 1

    async def again():
        return await ondrix.py_call_llm("user-single", [req("y")])

    run(again())
    assert fake.count("GET", "/org/api-keys") == 1  # served from the cache
    ondrix.clear_api_keys_cache()
    run(again())
    assert fake.count("GET", "/org/api-keys") == 2


def test_insufficient_credits_and_refused_deduction(fake, req):
    fake.balance = 0

    async def call(user):
        return await ondrix.py_call_llm(user, [req("a"), req("b")])

    rs = run(call("user-broke"))["responses"]
    assert [r["errors"][-1]["error_type"] for r in rs] == ["billing_insufficient_credits"] * 2
    assert rs[0]["errors"][-1]["status_code"] == 402
    assert fake.count("GET", "/billing/credits") == 1
    assert not any(p.startswith("/v1alpha/") for _, p, _, _ in fake.requests)

    fake.balance = 5
    fake.deduct_status, fake.deduct_body = 402, '{"detail": "Insufficient credits left"}'
    rs = run(call("user-refused"))["responses"]
    for r in rs:
        assert r["is_error"] is True and r["completion"] is None
        assert r["errors"][-1]["error_type"] == "billing_insufficient_credits"


def test_cancelling_the_awaitable_abandons_the_requests(fake, req, monkeypatch):
    async def main():
        task = asyncio.ensure_future(ondrix.py_call_llm("user-cancel", [req("hang"), req("hang too")]))
        # Cancelled once both requests hang at the provider, so that both connections are ours to close.
        await wait_until_async(lambda: sum(1 for p in list(fake.calls_by_prompt) if "hang" in p) >= 2,
                               "both requests at the provider")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with contextlib.suppress(AssertionError):  # judged below
            await wait_until_async(lambda: len(fake.dropped) >= 2, "both connections closed", 5, 0.05)
        return await ondrix.py_call_llm("user-cancel", [req("after")])

    out = run(main())
    assert len(fake.dropped) == 2  # both provider connections were closed by us
    assert out["responses"][0]["is_error"] is False


def test_silent_provider_fails_after_the_stall_limit(fake, req, monkeypatch):
    monkeypatch.setenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS", "500")
    fake.keys_body = json.dumps({"is_custom_keys": True,
                                 "providers": {"google": {"api_key": "k", "key_origin": "custom"}}})

    async def main():
        return await ondrix.py_call_llm("user-stall", [req("hang")])

    start = time.monotonic()
    (r,) = run(main())["responses"]
    assert time.monotonic() - start < 10
    assert r["errors"][0]["error_type"] == "provider_unavailable"
    assert r["errors"][0]["status_code"] is None


def test_callbacks_that_fail_or_are_plain_functions_change_nothing(fake, req):
    calls = []

    async def raising(text):
        raise RuntimeError("no")

    def plain(text):
        calls.append(text)

    async def main():
        return await ondrix.py_call_llm("user-cb", [req("a chunks=2"), req("b chunks=2"), req("c")],
                                        [raising, plain, lambda text: 42])

    rs = run(main())["responses"]
    assert [r["is_error"] for r in rs] == [False, False, False]
    assert "".join(calls) == rs[1]["completion"]["output"]

    # a list shorter than the requests: the requests without an entry do not stream
    calls.clear()

    async def short():
        return await ondrix.py_call_llm("user-cb", [req("d chunks=2"), req("e chunks=2")], [plain])

    rs = run(short())["responses"]
    assert [r["is_error"] for r in rs] == [False, False]
    assert "".join(calls) == rs[0]["completion"]["output"]
    streamed = [p for _, p, _, _ in fake.requests if ":streamGenerateContent" in p]
    assert len(streamed) == 4  # three of the first call (each has a callback), one here


def test_a_worker_keeps_its_python_thread_state_across_pieces(fake, req):
    """A plain callback runs on a native thread (the one that reads the stream, when its request
    is alone in its batch). That thread keeps one Python thread state, so what Python keeps per thread (a threading.local) lasts from piece to
    piece; it used to be made and dropped again for every piece. Beside another request its
    pieces go to a thread for callbacks, and back to the same one each time, also with idle ones
    left by earlier callbacks about (they used to take turns)."""
    def slow(text):
        time.sleep(0.02)

    async def earlier():
        return await ondrix.py_call_llm("user-keep", [req(f"e{i}") for i in range(8)], [slow] * 8)

    run(earlier())
    local = threading.local()
    counts = []

    def plain(text):
        local.n = getattr(local, "n", 0) + 1
        counts.append((threading.get_ident(), local.n))

    async def main():
        return await ondrix.py_call_llm("user-keep", [req("k chunks=4"), req("beside delay=1500")],
                                        [plain])

    assert not any(r["is_error"] for r in run(main())["responses"])
    assert len(counts) >= 2
    by_thread = {}
    for ident, n in counts:
        by_thread.setdefault(ident, []).append(n)
    for ns in by_thread.values():
        assert ns == list(range(ns[0], ns[0] + len(ns))), counts
    assert max(n for _, n in counts) > 1, counts


def test_two_event_loops_in_two_threads(fake, req):
    results = {}

    def worker(name):
        async def main():
            return await ondrix.py_call_llm("user-" + name, [req(name + " delay=200")])
        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("left", "right")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    for name in ("left", "right"):
        c = results[name]["responses"][0]["completion"]
        assert c["output"].startswith("echo: " + name)


def test_unknown_provider_in_key_validation(fake):
    async def main():
        return await ondrix.validate_key("Anthropic", "k")

    (r,) = run(main())["responses"]
    assert r["errors"] == [{"provider": "notreached", "error_type": "invalid_provider",
                            "error_message": "Unsupported provider: Anthropic",
                            "user_message": "Unsupported provider.", "status_code": 400,
                            "attempts": 0}]
    assert fake.requests == []


def google_bodies(fake):
    return [json.loads(b) for m, p, _, b in fake.requests if p.startswith("/v1alpha/")]


def test_history_and_system_prompt_reach_the_provider(fake, req):
    history = [
        {"role": "User", "prompt_key": "Message", "prompt_params": {"content": "earlier question"}},
        {"role": "Assistant", "prompt_key": "Message", "prompt_params": {"content": "earlier answer"},
         "thought_signature": "sig-1", "thinking": "hmm"},
    ]
    r1 = dict(req("now what", chat_history=history, system_prompt_params={"content": "be brief"}),
              system_prompt_key="message")
    r2 = dict(req("no system", system_prompt_params={"content": "ignored"}), system_prompt_key="not_a_key")
    bad = req("x", chat_history=[{"role": "Assistant", "prompt_key": "Message", "prompt_params": {"text": 1}}])

    async def main():
        return await ondrix.py_call_llm("user-history", [r1, r2, bad])

    rs = run(main())["responses"]
    assert rs[0]["is_error"] is False and rs[1]["is_error"] is False
    bodies = {b["contents"][-1]["parts"][0]["text"].strip(): b for b in google_bodies(fake)}
    first = next(b for k, b in bodies.items() if "now what" in k)
    assert [c["role"] for c in first["contents"]] == ["user", "model", "user"]
    assert "earlier question" in first["contents"][0]["parts"][0]["text"]
    assert first["contents"][1]["parts"][0] == {"text": "earlier answer", "thoughtSignature": "sig-1"}
    assert "be brief" in first["system_instruction"]["parts"][0]["text"]
    second = next(b for k, b in bodies.items() if "no system" in k)
    assert "system_instruction" not in second
    # the returned history starts with the caller's entries and can be sent back as it is
    returned = rs[0]["completion"]["chat_history"]
    assert returned[:2] == history
    assert [m["role"] for m in returned[2:]] == ["User", "Assistant"]
    again = req("follow up", chat_history=returned)

    async def follow():
        return await ondrix.py_call_llm("user-history", [again])

    assert run(follow())["responses"][0]["is_error"] is False
    # a passed-through entry without text is refused before any provider call
    (err,) = rs[2]["errors"]
    assert err["error_type"] == "prompt_hydration_error" and err["provider"] == "notreached"
    assert err["status_code"] is None and err["attempts"] == 0


def test_invalid_prompt_params_fail_without_a_provider_call(fake, req):
    async def main():
        return await ondrix.py_call_llm("user-params", [{"prompt_key": "message", "prompt_params": [1, 2],
                                                          "args": {"agent_driver": "a"}}])

    (r,) = run(main())["responses"]
    assert r["is_error"] is True and r["completion"] is None
    assert r["errors"] == [{"provider": "notreached", "error_type": "invalid_prompt_params",
                            "error_message": "prompt_hydration_error",
                            "user_message": "We couldn't prepare that request. Please try again.",
                            "status_code": 422, "attempts": 0}]
    assert r["activity_data"]["error_type"] == "validation_error"
    assert google_bodies(fake) == []


def nested(depth):
    """A message's parameters whose deepest container sits `depth` levels down."""
    inner = []
    for _ in range(depth - 2):
        inner = [inner]
    return {"content": "deep", "junk": inner}


@pytest.mark.parametrize("where", ["prompt_params", "chat_history"])
def test_prompt_params_nested_past_the_bound_fail_as_invalid_params(fake, req, where):
    # 128 levels render; deeper ones are the dispatcher's refusal, however deep, never a raise
    requests = []
    for depth in (128, 129, 1000):
        r = req("depth %d" % depth)
        if where == "prompt_params":
            r["prompt_params"] = nested(depth)
        else:
            r["args"]["chat_history"] = [{"role": "User", "prompt_key": "Message",
                                          "prompt_params": nested(depth)}]
        requests.append(r)

    async def main():
        return await ondrix.py_call_llm("user-depth", requests)

    ok, refused, far = run(main())["responses"]
    assert ok["is_error"] is False
    for r in (refused, far):
        assert [(e["error_type"], e["status_code"]) for e in r["errors"]] == [
            ("invalid_prompt_params", 422)]
    assert len(google_bodies(fake)) == 1


def test_google_key_validation_uses_one_minimal_call(fake):
    async def main():
        return await ondrix.validate_key("google", "user-key", {"x": object()})

    (r,) = run(main())["responses"]
    assert r["is_error"] is False
    assert r["completion"]["usage"]["billing_mode"] == "custom_keys"
    (body,) = google_bodies(fake)
    assert body["generation_config"]["maxOutputTokens"] == 1
    assert body["generation_config"]["temperature"] == 1.0
    assert body["generation_config"]["thinking_config"] == {"include_thoughts": True}
    assert fake.count("GET", "/org/api-keys") == 0 and fake.count("GET", "/billing/credits") == 0
    with pytest.raises(TypeError):
        ondrix.validate_key("google", 5)


def test_clearing_the_cache_while_batches_run(fake, req):
    fake.keys_delay = 0.2

    async def main():
        batches = [asyncio.ensure_future(ondrix.py_call_llm("user-clear-%d" % i, [req("q%d delay=100" % i)]))
                   for i in range(6)]
        for _ in range(20):
            assert ondrix.clear_api_keys_cache() is None
            await asyncio.sleep(0.02)
        return await asyncio.gather(*batches)

    outs = run(main())
    assert all(o["responses"][0]["is_error"] is False for o in outs)


def test_stream_callbacks_run_on_the_callers_loop_in_its_context(fake, req):
    import contextvars

    who = contextvars.ContextVar("who", default="nobody")
    seen = []

    async def cb(text):
        seen.append((who.get(), threading.get_ident(), asyncio.get_running_loop()))

    async def main():
        who.set("caller")
        out = await ondrix.py_call_llm("user-ctx", [req("ctx chunks=3")], [cb])
        return out, threading.get_ident(), asyncio.get_running_loop()

    out, thread_id, loop = run(main())
    assert out["responses"][0]["is_error"] is False
    assert len(seen) >= 2
    assert all(s == ("caller", thread_id, loop) for s in seen)
