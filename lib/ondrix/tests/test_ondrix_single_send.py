"""Every request reaches a peer once per attempt: a connection that closes without an answer is a
failed attempt for the retry policy, never a silent second send by the HTTP layer."""
import asyncio
import json

import ondrix


def run(coro):
    return asyncio.run(coro)


def test_a_dropped_deduction_is_sent_once_per_counted_attempt(fake, req):
    fake.deduct_drop = True

    async def main():
        return await ondrix.py_call_llm("user-drop-deduction", [req("charge me")])

    (r,) = run(main())["responses"]
    assert r["is_error"] and r["errors"][-1]["error_type"] == "billing_deduction_failed"
    posts = [json.loads(b) for m, p, _, b in fake.requests if m == "POST" and p == "/billing/credits"]
    # 20 attempts of the product-API retry policy; the first one went over the connection that the
    # key fetch and the credit check had left open, where a hidden re-send made it 21
    assert len(posts) == 20
    assert len({p["inference_id"] for p in posts}) == 1


def test_google_connection_dropped_after_a_503_fails_the_attempt(fake, req):
    prompt = "busy then gone status=503 times=1 drop"

    async def main():
        return await ondrix.py_call_llm("user-drop-google", [req(prompt)])

    (r,) = run(main())["responses"]
    assert r["is_error"] and r["completion"] is None
    # later candidates of the plan (other providers without a key) add their own entries
    err = [e for e in r["errors"] if e.get("provider") == "google"][-1]
    assert err["error_type"] == "provider_unavailable" and err.get("status_code") is None, err
    # the 503, then the retry on the kept-alive connection that was dropped: no third send
    assert [n for p, n in fake.calls_by_prompt.items() if prompt in p] == [2]
