"""Odd input gets the answer the call defines for it: a user id that no header can carry fails
each request with an error entry that says why, a stream callback that cannot take a piece is
skipped (its request answers as without it), and times of any size are converted. Only what has
no such answer is refused at the call, naming the argument: a token for the activity sink that
no header can carry, whose uploads would fail unseen."""
import asyncio
import json
import os
import pathlib
import subprocess
import sys

import pytest

import ondrix

NAN, INF = float("nan"), float("inf")
LONGEST_TOKEN = 8192


def test_activity_sink_tokens_no_header_can_carry_are_refused_at_the_call(fake):
    cases = [
        ("t" * (1 << 20), "Invalid jwt: "),
        ("t" * (LONGEST_TOKEN + 1), "Invalid jwt: "),
        ("t\r\nX-Evil: 1", "Invalid jwt: "),
        ("t\x85", "Invalid jwt: "),
        ("t\ud800", "surrogates not allowed in argument 'jwt'"),
    ]

    async def main():
        failures = []
        for token, text in cases:
            try:
                got = ondrix.py_update_activity_sink_jwt(token)
            except ValueError as e:
                if text not in str(e):
                    failures.append((text, str(e)[:200]))
                continue
            got.cancel()
            failures.append((text, "accepted"))
        # their neighbours at the bounds are taken
        answers = [await ondrix.py_update_activity_sink_jwt(t)
                   for t in ("t" * LONGEST_TOKEN, "caf\u00e9\u00a0token")]
        return failures, answers

    assert asyncio.run(main()) == ([], [None, None])


# User ids that no header can carry, with the character the error entry names.
UNSENDABLE_USER_IDS = [
    ("user\r\nX-Evil: 1", "U+000D (carriage return) at byte 4"),
    ("user\n", "U+000A (line feed) at byte 4"),
    ("us\x00er", "U+0000 (NUL) at byte 2"),
    ("user\x7f", "U+007F (DEL) at byte 4"),
    ("\x1b[0m", "U+001B at byte 0"),
    ("u" * (1 << 20) + "\n", "U+000A (line feed) at byte 1048576"),
]


@pytest.mark.parametrize("user_id,why", UNSENDABLE_USER_IDS,
                         ids=["CR LF", "LF", "NUL", "DEL", "ESC", "long with LF"])
def test_a_user_id_no_header_can_carry_fails_each_request_saying_why(fake, req, user_id, why):
    async def main():
        return await ondrix.py_call_llm(user_id, [req("a"), req("b chunks=2")],
                                        [None, lambda text: None])

    out = asyncio.run(main())
    assert len(out["responses"]) == 2 and "additional_reasoning" not in out
    for r in out["responses"]:
        assert r["is_error"] is True and r["completion"] is None
        (e,) = r["errors"]
        assert (e["error_type"], e["status_code"], e["attempts"]) == (
            "network_error_fetching_keys", 503, 0)
        assert e["error_message"] == (
            "Unable to send the request to the authentication service: the user id cannot be "
            "sent in a request header: it holds the control character " + why +
            ", and a header value may hold no control character but a tab.")
        assert "connection" not in e["error_message"] + e["user_message"]
        assert user_id[:64] not in e["error_message"] + e["user_message"]
    # nothing was sent, nor tried again
    assert fake.requests == []


def test_a_user_id_with_tabs_or_bytes_past_ascii_of_any_length_is_sent(fake, req):
    users = ["us\ter\t", "caf\u00e9 user", "u" * 60000]

    async def main():
        return [await ondrix.py_call_llm(u, [req("hello")]) for u in users]

    for out in asyncio.run(main()):
        assert out["responses"][0]["is_error"] is False, out["responses"][0]["errors"]
    sent = [h["Authorization"] for m, p, h, _ in fake.requests if p.startswith("/org/api-keys")]
    # the fake reads header bytes as Latin-1
    assert sent == ["Bearer " + u.encode().decode("latin-1") for u in users]


def test_a_user_id_with_a_lone_surrogate_names_the_argument(fake, req):
    async def main():
        ondrix.py_call_llm("us\udc80er", [req("a")])

    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed in argument 'user_id'"):
        asyncio.run(main())
    assert fake.requests == []


class Sink:
    def __call__(self, text):
        pass


# Stream callbacks that cannot take a piece, and some that can in ways Python alone can tell.
ODD_CALLBACKS = [42, "print", b"x", object(), lambda: None, lambda a, b: None,
                 lambda *, text: None, print, Sink(), lambda *pieces: None,
                 lambda text, more=1: None]


def test_stream_callbacks_that_cannot_take_a_piece_leave_their_requests_answered(fake, req):
    n = len(ODD_CALLBACKS)

    async def main():
        plain = await ondrix.py_call_llm("user-odd-cb", [req("r%d chunks=3" % i) for i in range(n)])
        odd = await ondrix.py_call_llm("user-odd-cb", [req("r%d chunks=3" % i) for i in range(n)],
                                       ODD_CALLBACKS)
        # without a user id every request gets the same answer as without callbacks
        anonymous = await ondrix.py_call_llm(None, [req("x")] * n, ODD_CALLBACKS)
        # entries past the requests are never read
        short = await ondrix.py_call_llm("user-odd-cb", [req("s")], [lambda text: None, 42])
        return plain, odd, anonymous, short

    plain, odd, anonymous, short = asyncio.run(main())
    texts = lambda out: [(r["is_error"], r["completion"]["output"]) for r in out["responses"]]
    assert texts(odd) == texts(plain) and all(not e for e, _ in texts(odd))
    assert [r["errors"][0]["error_type"] for r in anonymous["responses"]] == ["auth_missing"] * n
    assert short["responses"][0]["is_error"] is False


def test_times_of_any_size_are_taken(fake):
    base = ("a1", "tool_call", {}, 100.0, 100.5)
    for at, value in [(3, NAN), (3, INF), (3, -INF), (3, 1e300), (3, -1.0), (3, -0.0000005),
                      (4, NAN), (4, 1e300), (4, 9223372037.0), (4, -1e300)]:
        args = base[:at] + (value,) + base[at + 1:]
        assert ondrix.py_submit_activity(*args) == "a1", (at, value)
    # the types are still checked, and credits no row can hold still refused
    with pytest.raises(TypeError, match="started_at"):
        ondrix.py_submit_activity("a1", "tool_call", {}, "1.5", 2.0)
    with pytest.raises(ValueError, match="Invalid credits: "):
        ondrix.py_submit_activity(*base, credits=NAN)


CALLBACK_FAILURES = r"""
import asyncio, json, os, sys
import ondrix

def request(content):
    return {"prompt_key": "message", "prompt_params": {"content": content},
            "args": {"agent_driver": "test_driver"}}

def plain(text):
    raise RuntimeError("plain callback broke")

async def coroutine(text):
    raise ValueError("coroutine callback broke")

async def main():
    out = await ondrix.py_call_llm("user-cb-log", [request("a chunks=3"), request("b chunks=3"),
                                                  request("c chunks=3")], [plain, coroutine, None])
    odd = await ondrix.py_call_llm("user-cb-log", [request("d chunks=3"), request("e chunks=3")],
                                   [42, lambda: None])
    said = [r["is_error"] for r in out["responses"] + odd["responses"]]
    # One write, so that no console log line lands inside it.
    os.write(1, ("@@" + json.dumps(said) + "\n").encode())

asyncio.run(main())
"""


def test_a_failing_callback_is_logged_once_for_its_request(fake, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(ondrix.__file__).resolve().parent)
    env["VELTRANE_LOG_DIR"] = str(tmp_path)
    r = subprocess.run([sys.executable, "-c", CALLBACK_FAILURES], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    (said,) = [line[2:] for line in r.stdout.splitlines() if line.startswith("@@")]
    assert json.loads(said) == [False] * 5
    lines = (tmp_path / "veltrane.jsonl").read_text().splitlines()
    logged = [json.loads(line) for line in lines if "stream callback of request" in line]
    texts = sorted(rec["msg"] for rec in logged)  # the requests may log in either order
    # one record per request whose callback failed, also for those that cannot take a piece
    assert len(logged) == 4, texts
    assert "request 0 raised RuntimeError: plain callback broke" in texts[0]
    assert "request 0 raised TypeError: 'int' object is not callable" in texts[1]
    assert "request 1 raised TypeError: " in texts[2] and "positional argument" in texts[2]
    assert "request 1 raised ValueError: coroutine callback broke" in texts[3]
