"""The OpenAI and Bedrock candidates of the policy, plans that fall over between providers, and
key validation for every provider, end to end through the module against the loopback fakes."""
import asyncio
import json
import time

import pytest

import ondrix


def run(coro):
    return asyncio.run(coro)


def keys(**providers):
    return json.dumps({"is_custom_keys": True, "providers": providers})


def bodies(fake, prefix):
    return [json.loads(b) for m, p, _, b in fake.requests if m == "POST" and p.startswith(prefix)]


def collector():
    got = []

    async def cb(text):
        await asyncio.sleep(0)
        got.append(text)
    return got, cb


def test_an_openai_key_alone_gets_a_streamed_priced_completion(fake, req):
    fake.keys_body = keys(openai={"api_key": "o-sys", "key_origin": "system"})
    got, cb = collector()

    async def main():
        return await ondrix.py_call_llm("user-openai", [req("hello openai"), req("whole reply")],
                                        [cb, None])

    streamed, whole = run(main())["responses"]
    # the Google candidate comes first in the plan and has no key
    assert streamed["is_error"] is False
    assert [(e["provider"], e["error_type"]) for e in streamed["errors"]] == [("google", "no_api_key")]
    c = streamed["completion"]
    assert c["model"] == "gpt-5-nano" and c["output"].startswith("echo: ")
    assert len(got) >= 3 and got[0] == "" and "".join(got) == c["output"]
    # usage asked for in the stream is counted, so the streamed call is priced and charged
    assert (c["usage"]["in_tokens"], c["usage"]["out_tokens"], c["usage"]["cache_read"]) == (100, 20, 40)
    assert c["usage"]["price"] > 0 and c["usage"]["billing_mode"] == "credits"
    assert whole["completion"]["usage"]["in_tokens"] == 100
    assert whole["completion"].get("thinking_trace") is None
    deductions = [json.loads(b) for m, p, _, b in fake.requests if m == "POST" and p == "/billing/credits"]
    assert len(deductions) == 2 and all(d["cost_usd"] > 0 for d in deductions)
    sent = {b["stream"]: b for b in bodies(fake, "/openai/")}
    assert list(sent[False]) == ["model", "messages", "max_completion_tokens", "temperature", "stream"]
    assert list(sent[True])[-1] == "stream_options" and sent[True]["stream_options"] == {"include_usage": True}
    assert sent[True]["model"] == "gpt-5-nano" and sent[True]["messages"][-1]["role"] == "user"
    _, _, headers, _ = next(r for r in fake.requests if r[1].startswith("/openai/"))
    assert headers["Authorization"] == "Bearer o-sys"
    assert bodies(fake, "/v1alpha/") == []  # no Google key: Google was never called


def test_bedrock_credentials_alone_get_a_completion_signed_and_listed_once(fake, req):
    fake.keys_body = keys(bedrock=fake.bedrock_key("AKIDALONE"))
    got, cb = collector()

    async def main():
        first = await ondrix.py_call_llm("user-bedrock", [req("hello bedrock chunks=4")], [cb])
        second = await ondrix.py_call_llm("user-bedrock", [req("again")])
        return first, second

    first, second = run(main())
    (r,) = first["responses"]
    assert r["is_error"] is False, r["errors"]
    c = r["completion"]
    assert c["model"] == "anthropic.claude-haiku-4-5-20251001-v1:0"  # haiku is preferred for message
    assert got == [c["output"]]  # the whole text once, after the reply
    assert (c["usage"]["in_tokens"], c["usage"]["out_tokens"]) == (10, 5)
    assert c["usage"]["cache_read"] is None and c.get("thinking_trace") is None
    assert second["responses"][0]["is_error"] is False
    assert fake.count("GET", "/bedrock/foundation-models") == 1  # the list is kept
    assert fake.bad_signatures == []
    (conv, _) = bodies(fake, "/bedrock-runtime/")
    assert conv["inferenceConfig"] == {"maxTokens": 1000, "temperature": 1.0}
    assert [m["role"] for m in conv["messages"]] == ["user"] and "system" not in conv
    paths = [p for m, p, _, _ in fake.requests if p.startswith("/bedrock-runtime/")]
    assert paths[0] == "/bedrock-runtime/model/global.anthropic.claude-haiku-4-5-20251001-v1%3A0/converse"


def test_plans_fall_over_from_custom_to_system_to_fallback_keys(fake, req):
    fake.keys_body = json.dumps({"is_custom_keys": True, "providers": {
        "google": {"api_key": "g-sys", "key_origin": "system"},
        "openai": {"api_key": "o-mine", "fallback_api_key": "o-fb", "key_origin": "custom"}}})
    fake.refused_keys = {"o-mine", "g-sys"}

    async def main():
        return await ondrix.py_call_llm("user-fallover", [req("fall over")])

    (r,) = run(main())["responses"]
    assert r["is_error"] is False
    assert r["completion"]["model"] == "gpt-5-nano" and r["completion"]["usage"]["billing_mode"] == "credits"
    # custom keys in driver order, then the system key, then the fallback key, which answers
    assert fake.provider_calls == [("openai", "o-mine", "gpt-5-nano"), ("openai", "o-mine", "gpt-5-mini"),
                                   ("google", "g-sys", "gemini-3.1-flash-lite"),
                                   ("openai", "o-fb", "gpt-5-nano")]
    assert [(e["provider"], e["error_type"], e["status_code"]) for e in r["errors"]] == [
        ("openai", "provider_auth_failed", 401), ("openai", "provider_auth_failed", 401),
        ("google", "provider_auth_failed", 401)]
    assert fake.count("GET", "/billing/credits") == 1  # checked before the first system-key attempt


def test_plan_falls_over_to_bedrock_and_records_missing_keys(fake, req):
    fake.keys_body = keys(google={"api_key": "g-refused", "key_origin": "custom"},
                          bedrock=fake.bedrock_key("AKIDFALL"))
    fake.refused_keys = {"g-refused"}

    async def main():
        return await ondrix.py_call_llm("user-fall-bedrock", [req("to bedrock")])

    (r,) = run(main())["responses"]
    assert r["is_error"] is False and r["completion"]["model"].startswith("anthropic.claude-haiku")
    # both keys are custom, so both come before the skipped OpenAI candidates
    assert [(e["provider"], e["error_type"]) for e in r["errors"]] == [("google", "provider_auth_failed")]
    assert fake.bad_signatures == []

    fake.keys_body = keys(google={"api_key": "g-refused", "key_origin": "custom"})

    async def without_bedrock():
        return await ondrix.py_call_llm("user-no-fallback", [req("nowhere to go")])

    (r,) = run(without_bedrock())["responses"]
    assert r["is_error"] is True
    assert [(e["provider"], e["error_type"]) for e in r["errors"]] == [
        ("google", "provider_auth_failed"), ("openai", "no_api_key"), ("openai", "no_api_key"),
        ("bedrock", "no_api_key")]


def test_bad_streams_fail_their_own_request_only(fake, req, monkeypatch):
    monkeypatch.setenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS", "700")
    fake.keys_body = keys(openai={"api_key": "o-custom", "key_origin": "custom"})
    prompts = ["fine", "badevents", "cut", "huge", "hang", "drop", "garbage"]
    callbacks = [collector() for _ in prompts]
    callbacks[-1] = ([], None)  # a whole reply that does not decode

    async def main():
        return await ondrix.py_call_llm("user-bad-streams", [req(p) for p in prompts],
                                        [cb for _, cb in callbacks])

    start = time.monotonic()
    rs = run(main())["responses"]
    assert time.monotonic() - start < 60
    for i in (0, 1):  # malformed events are skipped; the good ones still make the text
        assert rs[i]["is_error"] is False, rs[i]["errors"]
        assert rs[i]["completion"]["output"] == "".join(callbacks[i][0])
        assert rs[i]["completion"]["output"].startswith("echo: ")
    for i in range(2, len(prompts)):
        r = rs[i]
        assert r["is_error"] is True and r["completion"] is None, prompts[i]
        err = r["errors"][0]
        assert err["provider"] == "openai" and err["error_type"] == "provider_unavailable", (prompts[i], err)
        assert err["status_code"] is None
        assert "o-custom" not in err["error_message"]


@pytest.mark.parametrize("status,code,error_type,message", [
    (429, "ThrottlingException", "provider_rate_limit", "AWS Bedrock rate limits exceeded."),
    (403, "AccessDeniedException", "provider_auth_failed",
     "Your AWS credentials do not have permission to access Bedrock."),
    (404, "ResourceNotFoundException", "provider_invalid_request",
     "AWS Bedrock model 'anthropic.claude-haiku-4-5-20251001-v1:0' not found in region 'us-east-1'."),
    (400, "ValidationException", "provider_invalid_request", "AWS Bedrock validation error: refused"),
    (424, "ModelErrorException", "provider_error", "AWS Bedrock internal error with model "
                                                   "'anthropic.claude-haiku-4-5-20251001-v1:0'."),
    (503, "ServiceUnavailableException", "provider_unavailable",
     "AWS Bedrock service is temporarily unavailable."),
    (418, "TeapotException", "provider_error", "AWS Bedrock error: service error: unhandled error"),
])
def test_bedrock_converse_errors(fake, req, status, code, error_type, message):
    fake.keys_body = keys(bedrock=fake.bedrock_key("AKIDERR%d" % status))

    async def main():
        return await ondrix.py_call_llm("user-bedrock-err", [req("status=%d code=%s" % (status, code))])

    (r,) = run(main())["responses"]
    err = r["errors"][0]
    assert (err["provider"], err["error_type"], err["status_code"]) == ("bedrock", error_type, status)
    assert err["error_message"].startswith("API error (%d): %s" % (status, message)), err
    assert err["model"] == "bedrock-pending"  # read before the first attempt resolved it
    assert fake.bad_signatures == []


def test_bedrock_listing_failure_is_retried_by_the_next_call(fake, req):
    fake.keys_body = keys(bedrock=fake.bedrock_key("AKIDLIST"))
    fake.bedrock_list_status, fake.bedrock_list_code = 403, "AccessDeniedException"

    async def call():
        return (await ondrix.py_call_llm("user-bedrock-list", [req("list me")]))["responses"][0]

    r = run(call())
    err = r["errors"][0]
    assert (err["status_code"], err["model"]) == (403, "bedrock-pending")
    assert "do not have permission" in err["error_message"]
    fake.bedrock_list_status = 200
    fake.bedrock_models = ["global.anthropic.claude-x", "meta.llama"]
    r = run(call())
    err = r["errors"][0]
    assert err["status_code"] == 400 and err["error_message"].endswith(
        'Preferred: ["anthropic.claude-haiku-4-5-20251001-v1:0", '
        '"anthropic.claude-sonnet-4-5-20250929-v1:0"], Available: ["global.anthropic.claude-x"]')
    assert fake.count("GET", "/bedrock/foundation-models") == 2


PROVIDERS = {
    # provider: (key, params, request path prefix, model sent, completion model)
    "anthropic": ("a-key", None, "/anthropic/", "claude-haiku-4-5-20251001", "claude-haiku-4-5-20251001"),
    "openai": ("o-key", None, "/openai/", "gpt-5-nano", "gpt-5-nano"),
    "google": ("g-key", None, "/v1alpha/", None, "gemini-3.1-flash-lite"),
    "xai": ("x-key", None, "/xai/", "grok-4.3", "grok-4.3"),
    "bedrock": ("AKIDVALID", {"secret_key": "secret/AKIDVALID+key"}, "/bedrock-runtime/", None,
                "anthropic.claude-haiku-4-5-20251001-v1:0"),
}


@pytest.mark.parametrize("provider", list(PROVIDERS))
def test_validate_key_makes_one_minimal_call(fake, provider):
    key, params, prefix, model, completion_model = PROVIDERS[provider]

    async def main():
        return await ondrix.validate_key(provider, key, params)

    (r,) = run(main())["responses"]
    assert r["is_error"] is False, r["errors"]
    assert r["completion"]["model"] == completion_model
    assert r["completion"]["usage"]["billing_mode"] == "custom_keys"
    (body,) = bodies(fake, prefix)
    if provider in ("anthropic", "openai", "xai"):
        assert body["model"] == model and body["temperature"] == 1.0 and body["stream"] is False
        assert body[{"openai": "max_completion_tokens"}.get(provider, "max_tokens")] == 1
        assert [m["role"] for m in body["messages"]] == ["user"]
        assert "test" in body["messages"][0]["content"]
    if provider == "bedrock":
        assert body["inferenceConfig"] == {"maxTokens": 1, "temperature": 1.0}
        assert fake.bad_signatures == []
    # the key cache is neither read nor filled, and no credits are involved
    assert fake.count("GET", "/org/api-keys") == 0 and fake.count("GET", "/billing/credits") == 0


@pytest.mark.parametrize("provider", ["anthropic", "openai", "google", "xai"])
def test_validate_key_reports_a_refused_key(fake, provider):
    fake.refused_keys = {"refused-" + provider}

    async def main():
        return await ondrix.validate_key(provider, "refused-" + provider)

    (r,) = run(main())["responses"]
    assert r["is_error"] is True and r["completion"] is None
    (err,) = r["errors"]
    assert (err["provider"], err["error_type"], err["status_code"], err["attempts"]) == (
        provider, "provider_auth_failed", 401, 5)


# Bedrock key records without a text under "secret_key": no listing, no call, `no_api_key`.
NO_SECRET = object()  # the argument left out
BEDROCK_PARAMS_WITHOUT_A_SECRET = [
    ("no params", NO_SECRET), ("params None", None), ("params a list", ["s3cret"]),
    ("params a text", "s3cret"), ("params a number", 5), ("no secret_key", {"region": "x"}),
    ("a number", {"secret_key": 5}), ("a float", {"secret_key": 5.5}),
    ("a boolean", {"secret_key": True}), ("null", {"secret_key": None}),
    ("a list", {"secret_key": ["s"]}), ("an object", {"secret_key": {"k": "s"}}),
    # parameters that do not convert count as none
    ("unconvertible", {"secret_key": "s", "x": object()}),
]


def test_validate_key_bedrock_without_a_text_secret_is_no_api_key(fake):
    async def main():
        return await asyncio.gather(*[
            ondrix.validate_key("bedrock", "AKIDNOSECRET") if params is NO_SECRET else
            ondrix.validate_key("bedrock", "AKIDNOSECRET", params)
            for _, params in BEDROCK_PARAMS_WITHOUT_A_SECRET])

    got = {case: [(e["provider"], e["error_type"], e["error_message"])
                  for e in out["responses"][0]["errors"]]
           for (case, _), out in zip(BEDROCK_PARAMS_WITHOUT_A_SECRET, run(main()))}
    assert got == {case: [("bedrock", "no_api_key", "No API key provided")]
                   for case, _ in BEDROCK_PARAMS_WITHOUT_A_SECRET}
    assert fake.requests == []
    # an empty text is a secret as it stands: the account is listed with it
    async def empty():
        return await ondrix.validate_key("bedrock", "AKIDEMPTYSECRET", {"secret_key": ""})

    run(empty())
    assert fake.count("GET", "/bedrock/foundation-models") == 1


@pytest.mark.parametrize("record", [
    {"api_key": "AKIDREC"}, {"api_key": "AKIDREC", "params": [1]},
    {"api_key": "AKIDREC", "params": {"secret": "s"}},
    {"api_key": "AKIDREC", "params": {"secret_key": 7}},
    {"params": {"secret_key": "s"}},
], ids=["no params", "params not an object", "no secret_key", "a number", "no api_key"])
def test_a_fetched_bedrock_record_without_a_text_secret_is_no_api_key(fake, req, record):
    fake.keys_body = keys(bedrock=dict(record, key_origin="custom"))

    async def main():
        return await ondrix.py_call_llm("user-bedrock-record", [req("hello")])

    (r,) = run(main())["responses"]
    assert r["is_error"] is True
    assert ("bedrock", "no_api_key") in [(e["provider"], e["error_type"]) for e in r["errors"]]
    assert fake.count("GET", "/bedrock") == 0 and fake.count("POST", "/bedrock") == 0


@pytest.mark.parametrize("status,error_type,calls", [
    (400, "provider_invalid_request", 1), (401, "provider_auth_failed", 1),
    (403, "provider_auth_failed", 1), (404, "provider_invalid_request", 1),
    (413, "provider_error", 1), (408, "provider_rate_limit", 5), (429, "provider_rate_limit", 5),
    (500, "provider_unavailable", 5), (503, "provider_unavailable", 5),
    (529, "provider_unavailable", 5),
])
def test_openai_failure_statuses_are_classified_and_retried(fake, req, status, error_type, calls):
    fake.keys_body = keys(openai={"api_key": "o-status", "key_origin": "custom"})
    prompt = "openai status=%d" % status

    async def main():
        return await ondrix.py_call_llm("user-openai-status", [req(prompt)])

    (r,) = run(main())["responses"]
    err = r["errors"][0]
    assert (err["provider"], err["error_type"], err["status_code"]) == ("openai", error_type, status)
    assert err["error_message"].startswith("API error (%d): " % status) and "busy %d" % status in err["error_message"]
    # both OpenAI candidates are tried with the custom key, each with its own retries
    assert [n for p, n in fake.calls_by_prompt.items() if prompt in p] == [2 * calls]


def test_a_slow_callback_is_no_stall(fake, req, monkeypatch):
    """A callback slower than the stall limit on its first piece, one that holds its thread as a
    synchronous one does, is no silent provider: the stream completes once, without a retry and
    without text handed over twice."""
    monkeypatch.setenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS", "2000")
    fake.keys_body = keys(openai={"api_key": "o-slow", "key_origin": "custom"})
    got = []

    def cb(text):
        if not got:
            time.sleep(3)
        got.append(text)

    async def main():
        return await ondrix.py_call_llm("user-slow", [req("slow consumer chunks=40")], [cb])

    r = run(main())["responses"][0]
    assert r["is_error"] is False, r["errors"]
    assert "".join(got) == r["completion"]["output"]
    assert [c for c in fake.provider_calls if c[0] == "openai"] == [("openai", "o-slow", "gpt-5-nano")]
