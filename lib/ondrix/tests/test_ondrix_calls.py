"""Many calls at once, and calls nobody can receive: concurrent py_call_llm calls share a bounded
set of threads and all get their answers, also with little address space; a call whose future is
collected or whose loop closes sends and charges nothing more; slow synchronous callbacks, more
of them than there are threads for them, never hold back another request's reading."""
import asyncio
import json
import os
import re
import resource
import subprocess
import sys
import threading

import pytest

# The product's own Google key: every answer is charged (a credit check and a deduction).
KEYS = json.dumps({"is_custom_keys": False,
                   "providers": {"google": {"api_key": "k", "key_origin": "system"}}}).encode()
ELEMENT = {"candidates": [{"content": {"parts": [{"text": "piece "}]}}],
           "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 1}}
HELD_USER = "user-held"  # its key fetch is answered only once another user's arrives


class Fake:
    """The product API and Google on one asyncio server of its own thread, so that it holds
    thousands of connections at once. Google replies come after `hold` seconds; a prompt with
    "pieces=N" streams N pieces. It records the prompts Google got and the deductions."""

    def __init__(self, hold=0.0):
        self.hold = hold
        self.prompts = []
        self.charges = []
        self.loop = asyncio.new_event_loop()
        self.other_user_seen = asyncio.Event()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert ready.wait(10)

    async def _serve(self, reader, writer):
        try:
            while True:
                head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
                method, path = head[0].split(" ")[:2]
                headers = dict(l.split(":", 1) for l in head[1:] if ":" in l)
                headers = {k.strip().lower(): v.strip() for k, v in headers.items()}
                length = int(headers.get("content-length", 0))
                body = await reader.readexactly(length) if length else b""
                if path.startswith("/org/api-keys"):
                    if HELD_USER in headers.get("authorization", ""):
                        await asyncio.wait_for(self.other_user_seen.wait(), 60)
                    else:
                        self.other_user_seen.set()
                    reply = KEYS
                elif path == "/billing/credits":
                    if method == "POST":
                        self.charges.append(json.loads(body))
                    reply = b'{"credits_spent": 1.5}' if method == "POST" else b'{"balance": 1e9}'
                elif path.startswith("/activities/"):
                    reply = b"{}"
                else:
                    prompt = json.loads(body)["contents"][-1]["parts"][0]["text"]
                    self.prompts.append(prompt)
                    await asyncio.sleep(self.hold)
                    pieces = re.search(r"pieces=(\d+)", prompt)
                    if ":streamGenerateContent" in path:
                        await self._stream(writer, int(pieces.group(1)) if pieces else 1)
                        continue
                    reply = json.dumps(ELEMENT).encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(reply), reply))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError,
                asyncio.TimeoutError):
            pass
        finally:
            writer.close()

    async def _stream(self, writer, count):
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        element = json.dumps(ELEMENT)
        for i in range(count):
            data = (("[" if i == 0 else ",\r\n") + element + ("]" if i == count - 1 else "")).encode()
            writer.write(b"%x\r\n%s\r\n" % (len(data), data))
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()

    def count(self, marker):
        return sum(1 for p in self.prompts if marker in p)

    async def _shutdown(self):
        self.server.close()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def close(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


@pytest.fixture
def fake(request):
    # the fake holds every connection of the child at once
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (saved[1], saved[1]))
    f = Fake(hold=getattr(request, "param", 0.0))
    yield f
    f.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, saved)


def run_child(fake, script, *args, timeout=300):
    base = "http://127.0.0.1:%d" % fake.port
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    env["VELTRANE_OVERRIDE_GOOGLE_API_BASE"] = base
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    # the library's console log shares standard output
    results = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    assert results, (proc.stdout[-2000:], proc.stderr[-2000:])
    return json.loads(results[-1][len("RESULT "):]), proc.stderr


COMMON = r"""
import asyncio, gc, json, os, resource, sys, threading, time
import ondrix

def request(text):
    return {"prompt_key": "message", "prompt_params": {"content": text},
            "args": {"agent_driver": "test_driver"}}

def answered(out):
    return isinstance(out, dict) and not out["responses"][0]["is_error"]
"""

MANY_CHILD = COMMON + r"""
n, stacks = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

peak = [0]
stop = threading.Event()
def sample():
    while not stop.is_set():
        try:
            peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
        except OSError:
            pass
        time.sleep(0.005)

async def main():
    # a first call sets up the runtime and the connection to the product API
    assert answered(await ondrix.py_call_llm("user-many", [request("first")]))
    if stacks:
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        # address space for `stacks` thread stacks of the usual 8 MiB
        resource.setrlimit(resource.RLIMIT_AS, (vm + stacks * (8 << 20), resource.RLIM_INFINITY))
    t = threading.Thread(target=sample, daemon=True)  # a failed gather must not hang the exit
    t.start()
    outs = await asyncio.gather(*[ondrix.py_call_llm("user-many", [request("q%d" % i)])
                                  for i in range(n)], return_exceptions=True)
    stop.set()
    t.join()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    failures = sorted({repr(o) if not isinstance(o, dict) else
                       "; ".join(e["error_message"] for e in o["responses"][0]["errors"])
                       for o in outs if not answered(o)})
    print("RESULT " + json.dumps({"answered": sum(map(answered, outs)), "failures": failures[:5],
                      "peak_threads": peak[0]}))

asyncio.run(main())
"""

CALLS = 2000


@pytest.mark.parametrize("fake", [0.2], indirect=True)
@pytest.mark.parametrize("stacks", [0, 40, 150], ids=["unlimited", "address-space-for-40-stacks",
                                                     "address-space-for-150-stacks"])
def test_concurrent_calls_share_bounded_threads_and_all_answer(fake, stacks):
    out, _ = run_child(fake, MANY_CHILD, CALLS, stacks)
    assert out["answered"] == CALLS, out
    # The runtime's workers, the call pool's and Python's own threads: nothing per call.
    assert out["peak_threads"] <= 2 * (os.cpu_count() or 1) + 24, out
    assert fake.count("q") == CALLS  # each call sent its one request, once
    assert len(fake.charges) == CALLS + 1


ABANDONED_CHILD = COMMON + r"""
case = sys.argv[1]
pieces = []

async def cb(text):
    pieces.append(text)

keep = []

async def start_abandoned():
    # the fake answers this call's key fetch only once the next call's fetch has come
    fut = ondrix.py_call_llm("user-held", [request("abandoned pieces=3")], [cb])
    if case == "kept while its loop closes":
        keep.append(asyncio.ensure_future(fut))
    elif case == "dropped":
        asyncio.ensure_future(fut)
        del fut
    elif case == "collected from a cycle":
        holder = [fut]
        holder.append(holder)
        del fut, holder
        gc.collect()

asyncio.run(start_abandoned())

async def other():
    return await ondrix.py_call_llm("user-other", [request("other")])

out = asyncio.run(other())
print("RESULT " + json.dumps({"other": answered(out), "pieces": len(pieces),
                  "kept_cancelled": [f.cancelled() for f in keep]}))
"""


@pytest.mark.parametrize("case", ["dropped", "collected from a cycle", "kept while its loop closes"])
def test_a_call_nobody_can_receive_sends_and_charges_nothing(fake, case):
    # The child ends after the other call; its exit waits for calls still running, so an
    # abandoned call that went on would have sent and been charged by then.
    out, stderr = run_child(fake, ABANDONED_CHILD, case, timeout=120)
    assert out["other"], out
    assert fake.count("abandoned") == 0, fake.prompts
    assert len(fake.charges) == 1, fake.charges  # the other call's alone
    assert out["pieces"] == 0
    assert "never awaited" not in stderr, stderr[-2000:]
    if case == "kept while its loop closes":
        assert out["kept_cancelled"] == [True]


SLOW_CALLBACKS_CHILD = COMMON + r"""
slow = int(sys.argv[1])
release = threading.Event()
lock = threading.Lock()
inside = [0, 0]  # now, most at once

busy = {}  # the loop, and an event set once 64 callbacks are inside

def slow_cb(text):
    with lock:
        inside[0] += 1
        inside[1] = max(inside[1], inside[0])
        if inside[0] == 64:
            busy["loop"].call_soon_threadsafe(busy["event"].set)
    release.wait(120)
    with lock:
        inside[0] -= 1

async def main():
    b_pieces = []
    b_all = asyncio.Event()

    busy["loop"], busy["event"] = asyncio.get_running_loop(), asyncio.Event()

    async def b_cb(text):
        if not b_pieces:  # B reads the rest while every thread for callbacks is taken
            await busy["event"].wait()
        b_pieces.append(text)
        if len(b_pieces) == 10:
            b_all.set()

    reqs = [request("slow %d pieces=1" % i) for i in range(slow)] + [request("fast pieces=10")]
    call = asyncio.ensure_future(ondrix.py_call_llm("user-slow", reqs, [slow_cb] * slow + [b_cb]))
    try:
        await asyncio.wait_for(b_all.wait(), 60)
        b_first = True
    except asyncio.TimeoutError:
        b_first = False
    release.set()
    out = await call
    print("RESULT " + json.dumps({"b_before_release": b_first, "b_pieces": len(b_pieces),
                      "answered": sum(1 for r in out["responses"] if not r["is_error"]),
                      "slow_at_once": inside[1]}))

asyncio.run(main())
"""


def test_slow_synchronous_callbacks_beyond_their_threads_never_hold_back_another_request(fake):
    """130 synchronous callbacks that block until B has all its pieces: more than there are
    threads for them, so some wait for one; B's reading goes on meanwhile."""
    out, _ = run_child(fake, SLOW_CALLBACKS_CHILD, 130, timeout=180)
    assert out["b_before_release"], out
    assert out["b_pieces"] == 10
    assert out["answered"] == 131
    assert out["slow_at_once"] == 64, out  # the threads for callbacks, all busy, and no more


FAIR_CALLBACKS_CHILD = COMMON + r"""
mode, b_kind, slow_secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
SLOW, SLOW_PIECES, B_PIECES = 130, 3, 10
lock = threading.Lock()
ended = [0]  # slow callbacks that have returned
b_saw = []   # how many had returned when each of B's pieces reached B

def slow_cb(text):
    time.sleep(slow_secs)
    with lock:
        ended[0] += 1

def note_b():
    with lock:
        b_saw.append(ended[0])

if b_kind == "sync":
    def b_cb(text):
        note_b()
else:
    async def b_cb(text):
        note_b()

async def main():
    slow_reqs = [request("slow %d pieces=%d" % (i, SLOW_PIECES)) for i in range(SLOW)]
    b_req = request("fast pieces=%d" % B_PIECES)
    if mode == "one batch":
        outs = [await ondrix.py_call_llm("user-fair", slow_reqs + [b_req],
                                         [slow_cb] * SLOW + [b_cb])]
    else:
        calls = [ondrix.py_call_llm("user-fair", [r], [slow_cb]) for r in slow_reqs]
        calls.append(ondrix.py_call_llm("user-fair", [b_req], [b_cb]))
        outs = await asyncio.gather(*calls)
    print("RESULT " + json.dumps({
        "b_saw": b_saw, "ended": ended[0],
        "answered": sum(1 for o in outs for r in o["responses"] if not r["is_error"])}))

asyncio.run(main())
"""


@pytest.mark.parametrize("slow_secs", [0.5, 2.0])
@pytest.mark.parametrize("b_kind", ["sync", "async"])
@pytest.mark.parametrize("mode", ["one batch", "across calls"])
def test_a_slow_callback_delays_only_its_own_request(fake, mode, b_kind, slow_secs):
    """130 requests whose synchronous callbacks take `slow_secs` for each of their 3 pieces,
    more than there are threads for callbacks (64), and request B, whose callback is quick, last.
    Counted in slow callbacks that returned before B's pieces reached B: a synchronous B waits
    for those that were running or waiting when its pieces came and then gets one of the next
    threads to free, its pieces together; an asynchronous B needs no such thread at all. Behind
    one queue of pieces, each of B's pieces waited for all the slow pieces queued before it."""
    out, _ = run_child(fake, FAIR_CALLBACKS_CHILD, mode, b_kind, slow_secs, timeout=600)
    slow_total = 130 * 3
    assert out["answered"] == 131, out
    assert out["ended"] == slow_total
    saw = out["b_saw"]
    assert len(saw) == 10, out
    threads = 64
    if b_kind == "sync":
        # Its first piece waits at worst for the first round of slow callbacks and for the
        # callers that waited beside it (130 - 64); its pieces, which came together, go over
        # together, so slow callbacks that return meanwhile are only those that end at that
        # same moment on the other threads.
        assert saw[0] <= 2 * threads + 2, saw
        assert saw[-1] - saw[0] <= threads, saw
    else:
        assert saw[-1] <= threads, saw  # done before the first round of slow callbacks ended
    assert saw[-1] < slow_total - 2 * threads, saw  # while most slow callbacks were to come
