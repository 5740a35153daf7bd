"""Synchronous stream callbacks in a batch behave as on a plain thread of the caller: the same
stack depth is open to them, they run in the context of the call that passed them, and none
starts once the call has been cancelled."""
import asyncio
import contextlib
import contextvars
import json
import os
import subprocess
import sys
import threading
import weakref

import pytest

import ondrix
from repo_conftest import wait_until_async

DEEP_SCRIPT = """
import asyncio, functools, sys, threading
import ondrix

sys.setrecursionlimit(10000)


def deep_repr():
    x = []
    for _ in range(9000):
        x = [x]
    return len(repr(x)) == 2 * 9001


@functools.lru_cache(maxsize=None)
def climb(n):
    return 0 if n == 0 else climb(n - 1) + 1


def deep_cache():
    climb.cache_clear()
    return climb(4500) == 4500


work = {"repr": deep_repr, "cache": deep_cache}[sys.argv[1]]
results = []


def cb(text):
    results.append(work())


if sys.argv[2] == "thread":
    t = threading.Thread(target=cb, args=("x",))
    t.start()
    t.join()
else:
    async def main():
        request = {"prompt_key": "message", "prompt_params": {"content": "deep chunks=2"},
                   "args": {"agent_driver": "test_driver"}}
        requests, callbacks = [request], [cb]
        if sys.argv[2] == "batch_of_two":  # the callback runs while another request waits
            requests.append(dict(request, prompt_params={"content": "deep other delay=500"}))
            callbacks.append(None)
        out = await ondrix.py_call_llm("user-deep-cb", requests, callbacks)
        assert not any(r["is_error"] for r in out["responses"]), out
    asyncio.run(main())
print(len(results) > 0 and all(results))
"""


@pytest.mark.parametrize("work", ["repr", "cache"])
def test_deep_python_work_in_a_callback_completes_as_on_a_thread(fake, work):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    outcomes = {}
    for where in ("thread", "batch", "batch_of_two"):
        r = subprocess.run([sys.executable, "-c", DEEP_SCRIPT, work, where], env=env,
                           capture_output=True, text=True, timeout=60)
        outcomes[where] = (r.returncode, (r.stdout.strip().splitlines() or [""])[-1])
    assert outcomes["thread"] == (0, "True")  # the yardstick: a plain thread's stack
    assert outcomes["batch"] == outcomes["thread"]
    assert outcomes["batch_of_two"] == outcomes["thread"]


def counting_callback(kind, started, released):
    """A new callback of that kind that counts its calls; `released` is set once the last
    reference to it is gone, that is once the batch has let go of it."""
    if kind == "sync":
        def cb(text):
            started.append(1)
    else:
        async def cb(text):
            started.append(1)
    weakref.finalize(cb, released.set)
    return cb


# (callback kind, whether the caller holds its loop after the cancel until the batch has let go
# of its callbacks). Holding it keeps the loop from running anything, the future's done
# callbacks included, for as long as the batch goes on: the cancel must reach the batch all the
# same. An async callback runs on the loop, so it only starts once the loop is let go.
@pytest.mark.parametrize("kind,hold_loop", [("sync", False), ("async", False), ("sync", True)],
                         ids=["sync", "async", "sync-loop-held"])
def test_no_callback_starts_after_a_cancel(fake, req, kind, hold_loop):
    n = 20
    started = []
    released = threading.Event()
    # OpenAI's event stream reaches the driver as it arrives, many pieces at a time
    fake.keys_body = json.dumps({"is_custom_keys": True, "providers": {
        "openai": {"api_key": "o-cancel", "key_origin": "custom"}}})

    prompt = "x" * 3000 + " chunks=3000 pause=0"  # about 3,000 pieces each, sent at once

    async def main():
        task = asyncio.ensure_future(ondrix.py_call_llm(
            "user-cancel-cb", [req(prompt) for _ in range(n)],
            [counting_callback(kind, started, released)] * n))
        with contextlib.suppress(AssertionError):  # the test judges how many had started
            await wait_until_async(lambda: len(started) >= 2000, "2,000 started callbacks", 30, 0.005)
        task.cancel()
        at_cancel = len(started)
        if hold_loop:
            assert released.wait(60)
        with pytest.raises(asyncio.CancelledError):
            await task
        # Off the loop, so that async callbacks handed over before the cancel can still run.
        assert await asyncio.to_thread(released.wait, 60)
        # Once the batch has let go, the loop holds every async callback it was handed: their
        # tasks were started before this wait ended, and run before this one goes on.
        await asyncio.sleep(0)
        return at_cancel

    at_cancel = run(main())
    assert 2000 <= at_cancel < n * 3000  # cancelled in the middle of the streams
    # at most the piece each request was handing over at that moment
    assert len(started) - at_cancel <= n


def run(coro):
    return asyncio.run(coro)


def test_sync_callbacks_run_in_their_callers_context(fake, req):
    who = contextvars.ContextVar("who", default="nobody")
    mark = contextvars.ContextVar("mark", default=None)
    seen = {"A": [], "B": []}

    def callback(name):
        def cb(text):
            seen[name].append((who.get(), mark.get()))
            mark.set("set by " + name)  # must not reach the other caller
        return cb

    async def caller(name):
        who.set(name)
        out = await ondrix.py_call_llm("user-ctx-" + name, [req(name + " ctx chunks=3")],
                                       [callback(name)])
        assert out["responses"][0]["is_error"] is False
        assert mark.get() is None  # nor the caller itself

    # one after the other (the pool's thread is reused), then side by side on one loop
    run(caller("A"))
    run(caller("B"))

    async def both():
        await asyncio.gather(caller("A"), caller("B"))

    run(both())
    for name, other in (("A", "B"), ("B", "A")):
        assert len(seen[name]) >= 4
        for w, m in seen[name]:
            assert w == name and m in (None, "set by " + name), seen
    assert who.get() == "nobody" and mark.get() is None


def test_a_slow_sync_callback_holds_back_only_its_own_request(fake, req):
    """A's plain callback blocks on its first piece until B has had its whole answer: B's pieces
    must reach B meanwhile. A's pieces still come in order, one call at a time."""
    prompts = {"A": "A slow sync chunks=4 pause=0", "B": "B fast beside it chunks=6 pause=0"}
    answers = {k: "echo: " + v for k, v in prompts.items()}
    got = {"A": "", "B": ""}
    b_complete = threading.Event()
    a_running, a_overlaps, a_waits = [0], [], []
    lock = threading.Lock()

    def a_cb(text):
        with lock:
            a_running[0] += 1
            a_overlaps.append(a_running[0])
            first = not got["A"]
            got["A"] += text
        if first:  # generous: held back, B never gets its answer while this waits
            a_waits.append(b_complete.wait(20))
        with lock:
            a_running[0] -= 1

    def b_cb(text):
        got["B"] += text
        if got["B"] == answers["B"]:
            b_complete.set()

    async def main():
        return await ondrix.py_call_llm("user-slow-cb", [req(prompts["A"]), req(prompts["B"])],
                                        [a_cb, b_cb])

    out = run(main())
    assert [r["is_error"] for r in out["responses"]] == [False, False], out
    assert a_waits == [True]  # B's last piece arrived while A's first call was still running
    assert got == answers
    assert max(a_overlaps) == 1 and len(a_overlaps) >= 4
