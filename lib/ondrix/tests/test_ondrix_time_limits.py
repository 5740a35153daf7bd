"""Peers that trickle: never silent for the stall limit, never done. Each transfer ends at its
overall limit (shortened here by the test setting) as a time-out that says so: a provider's
stream, the product API's key fetch and deduction."""
import asyncio
import json
import time

import pytest

import ondrix

LIMIT_MS = 1200
HELD_AT_MOST = 8.0  # the limit, the fake's notice of the closed connection and a loaded machine;
# without an overall limit the fake's 20 s of trickling


@pytest.fixture
def limits(monkeypatch):
    monkeypatch.setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", str(LIMIT_MS))
    monkeypatch.setenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS", "3000")


def held(fake, what, count):
    """How long the client held each of the `count` trickles whose label holds `what` (a
    provider's holds the prompt) before it let go, in seconds (the fake notices a closed connection at its next byte or two)."""
    end = time.monotonic() + 10
    while True:
        with fake.lock:
            times = [now - started for w, started, now in fake.trickled if what in w]
        if len(times) >= count or time.monotonic() > end:
            return times
        time.sleep(0.05)


def custom_google(fake):
    fake.keys_body = json.dumps({"is_custom_keys": True,
                                 "providers": {"google": {"api_key": "g", "key_origin": "custom"}}})


def call(user, requests, callbacks=None):
    async def main():
        return await ondrix.py_call_llm(user, requests, callbacks)

    return asyncio.run(main())["responses"]


# Streamed (the Google stream) and whole.
@pytest.mark.parametrize("streamed", [True, False])
def test_a_trickling_provider_fails_as_a_time_out_at_the_limit(fake, req, limits, streamed):
    custom_google(fake)
    pieces = []

    async def on_text(text):
        pieces.append(text)

    prompt = "trickle %s" % ("stream" if streamed else "whole")
    (r,) = call("user-trickle-provider", [req(prompt)], [on_text if streamed else None])
    assert r["is_error"] is True and pieces == []
    google = [e for e in r["errors"] if e["provider"] == "google"]
    assert google and all(e["error_type"] == "provider_unavailable" for e in google), r["errors"]
    for e in google:
        assert "time limit of %d ms" % LIMIT_MS in e["error_message"], e
    times = held(fake, prompt, len(google))
    assert len(times) == len(google)
    # Let go at the limit, not when the fake gives up.
    assert all(LIMIT_MS / 1000 - 0.3 <= t < HELD_AT_MOST for t in times), times


def test_a_trickling_key_fetch_is_a_network_failure_retried_until_it_gives_up(
        fake, req, limits, monkeypatch):
    monkeypatch.setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "300")  # 20 attempts of it
    fake.keys_trickle = 1000
    (r,) = call("user-trickle-keys", [req("never sent")])
    (err,) = r["errors"]
    assert err["error_type"] == "network_error_fetching_keys", err
    assert "time limit of 300 ms" in err["error_message"], err
    assert "Failed to parse" not in err["error_message"]
    times = held(fake, "keys", 20)
    assert len(times) == 20 == fake.count("GET", "/org/api-keys")  # every attempt of the policy
    assert all(t < HELD_AT_MOST for t in times), times
    assert not any(p.startswith("/v1alpha/") for _, p, _, _ in fake.requests)


def test_a_trickling_deduction_times_out_and_its_retry_charges(fake, req, limits):
    fake.deduct_trickle = 1
    (r,) = call("user-trickle-deduction", [req("charged")])
    assert r["is_error"] is False, r["errors"]
    assert r["completion"]["output"] == "echo: charged"
    (t,) = held(fake, "deduction", 1)
    assert LIMIT_MS / 1000 - 0.3 <= t < HELD_AT_MOST
    assert fake.count("POST", "/billing/credits") == 2  # the one cut short, then its retry
