"""Input that no request could carry is refused at the call, with the usual Python exception
naming the argument, before anything is sent; a stream callback's failure is logged once per
request."""
import asyncio
import functools
import json
import os
import pathlib
import subprocess
import sys

import pytest

import ondrix

NAN, INF = float("nan"), float("inf")
LONGEST_TOKEN = 8192


def test_bad_input_is_refused_at_the_call_naming_the_argument(fake, req):
    good = req("hello")
    call = lambda user, callbacks=None, n=1: ondrix.py_call_llm(user, [good] * n, callbacks)
    bedrock = functools.partial(ondrix.validate_key, "bedrock", "AKIDEXAMPLE")
    times = ("a1", "tool_call", {}, 100.0, 100.5)
    submit = lambda at, value: ondrix.py_submit_activity(
        *times[:at], value, *times[at + 1:])
    cases = [
        # A bearer token no header can carry, or longer than a peer reads of one header line.
        (lambda: call("user\r\nX-Evil: 1"), ValueError, "Invalid user_id: "),
        (lambda: call("user\n"), ValueError, "Invalid user_id: "),
        (lambda: call("us\x00er"), ValueError, "Invalid user_id: "),
        (lambda: call("user\x85"), ValueError, "Invalid user_id: "),
        (lambda: call("u" * (1 << 20)), ValueError, "Invalid user_id: "),
        (lambda: call("u" * (LONGEST_TOKEN + 1)), ValueError, "Invalid user_id: "),
        (lambda: ondrix.py_update_activity_sink_jwt("t" * (1 << 20)), ValueError, "Invalid jwt: "),
        # Stream callbacks that could never take a piece: checked also without a user id.
        (lambda: call("user", [42]), TypeError, "'stream_callbacks[0]' must be callable"),
        (lambda: call(None, ["print"]), TypeError, "'stream_callbacks[0]' must be callable"),
        (lambda: call("user", [None, 42], n=2), TypeError, "'stream_callbacks[1]'"),
        (lambda: call("user", [lambda: None]), TypeError,
         "'stream_callbacks[0]' must take one positional argument"),
        (lambda: call(None, [lambda a, b: None]), TypeError,
         "'stream_callbacks[0]' must take one positional argument"),
        (lambda: call("user", [lambda *, text: None]), TypeError, "'stream_callbacks[0]'"),
        # Bedrock's secret key must reach the key entry as a text.
        (lambda: bedrock({"secret_key": 5}), TypeError, "'params['secret_key']' must be str"),
        (lambda: bedrock({"secret_key": None}), TypeError, "'params['secret_key']' must be str"),
        (lambda: bedrock(["secret"]), TypeError, "'params' must be a dict"),
        (lambda: bedrock({"secret_key": "s", "x": object()}), ValueError, "Invalid params: "),
        # Times a record cannot carry as the numbers they are.
        (lambda: submit(3, NAN), ValueError, "Invalid started_at: "),
        (lambda: submit(3, INF), ValueError, "Invalid started_at: "),
        (lambda: submit(3, -INF), ValueError, "Invalid started_at: "),
        (lambda: submit(3, 1e300), ValueError, "Invalid started_at: "),
        (lambda: submit(3, -1.0), ValueError, "Invalid started_at: "),
        (lambda: submit(4, NAN), ValueError, "Invalid completed_at: "),
        (lambda: submit(4, 1e300), ValueError, "Invalid completed_at: "),
        (lambda: submit(4, 9223372037.0), ValueError, "Invalid completed_at: "),
    ]

    class Sink:
        def __call__(self, text):
            pass

    # Their neighbours at the bounds are taken.
    accepted = [
        lambda: ondrix.py_update_activity_sink_jwt("t" * LONGEST_TOKEN),
        lambda: ondrix.py_update_activity_sink_jwt("caf\u00e9\u00a0token"),
        lambda: call(None, [print]),  # a built-in
        lambda: call(None, [Sink(), None, lambda *pieces: None, lambda text, more=1: None], n=4),
        lambda: call(None, [lambda text: None, 42]),  # entries past the requests are never read
    ]

    async def main():
        failures = []
        for make, exc, text in cases:
            try:
                got = make()
            except exc as e:
                if not str(e).startswith(text) and text not in str(e):
                    failures.append((text, str(e)[:200]))
                continue
            if asyncio.isfuture(got):
                got.cancel()
            failures.append((text, "accepted"))
        answers = []
        for make in accepted:
            got = make()
            answers.append(await got if asyncio.isfuture(got) else got)
        return failures, answers

    failures, answers = asyncio.run(main())
    assert failures == []
    assert answers[:2] == [None, None]
    assert all(r["errors"][0]["error_type"] == "auth_missing"
               for a in answers[2:] for r in a["responses"])
    # Nothing reached the product API or a provider.
    assert [p for _, p, _, _ in fake.requests] == []
    assert submit(3, 0.0) == "a1" and submit(4, 9223372036.0) == "a1"
    asyncio.run(_await(lambda: ondrix.py_update_activity_sink_jwt("t")))


async def _await(make):
    return await make()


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
    # One write, so that no console log line lands inside it.
    os.write(1, ("@@" + json.dumps([r["is_error"] for r in out["responses"]]) + "\n").encode())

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
    assert json.loads(said) == [False, False, False]
    lines = (tmp_path / "veltrane.jsonl").read_text().splitlines()
    logged = [json.loads(line) for line in lines if "stream callback of request" in line]
    texts = sorted(rec["msg"] for rec in logged)  # the two requests may log in either order
    assert len(logged) == 2, texts
    assert "request 0 raised RuntimeError: plain callback broke" in texts[0]
    assert "request 1 raised ValueError: coroutine callback broke" in texts[1]
