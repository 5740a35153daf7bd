"""A batch of 1,000 requests in a process with few descriptors and little address space: the
process must not crash, its threads must not grow with the batch, and every request that cannot
get a socket fails alone with an error that says so. Also: memory running out while replies
stream in, and connections kept between calls."""
import asyncio
import contextlib
import fcntl
import json
import os
import struct
import subprocess
import sys
import termios
import threading

import pytest
from repo_conftest import wait_until_async

REQUESTS = 1000
NOFILE = 256  # far fewer descriptors than requests
EXTRA_ADDRESS_SPACE = 3 << 30  # room for 1,000 small stacks, not for 1,000 thread stacks
HOLD_S = 0.5  # the fake holds each reply this long, so that the requests overlap

KEYS = json.dumps({"is_custom_keys": True,
                   "providers": {"google": {"api_key": "k", "key_origin": "custom"}}}).encode()
REPLY = json.dumps({"candidates": [{"content": {"parts": [{"text": "answer"}]}}],
                    "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 1}}).encode()

CHILD = r"""
import asyncio, json, os, resource, sys, threading, time
import ondrix

nofile, extra, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))

peak = [0]
stop = threading.Event()
def sample():
    while not stop.is_set():
        try:
            peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
        except OSError:  # no descriptor free at this moment
            pass
        time.sleep(0.01)

def request(i):
    return {"prompt_key": "message", "prompt_params": {"content": "q%d" % i},
            "args": {"agent_driver": "test_driver"}}

async def main():
    t = threading.Thread(target=sample)
    t.start()
    out = await ondrix.py_call_llm("user-large", [request(i) for i in range(n)])
    stop.set()
    t.join()
    # the policy's other providers have no key here; only the Google attempt's error counts
    errors = [e["error_message"] for r in out["responses"] if r["is_error"]
              for e in r["errors"] if e["error_type"] != "no_api_key"]
    ok = sum(1 for r in out["responses"] if not r["is_error"])
    print(json.dumps({"ok": ok, "count": len(out["responses"]), "errors": errors,
                      "peak_threads": peak[0],
                      "nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[0]}))

asyncio.run(main())
"""


# The product's own OpenAI key: every answer is charged to the user.
SYSTEM_KEYS = json.dumps({"is_custom_keys": False,
                          "providers": {"openai": {"api_key": "k", "key_origin": "system"}}}).encode()
BIG_EVENT_BYTES = 6 << 20  # one event line this long, within the event line cap


def chat_stream():
    """A chat-completions stream whose second event is one line of BIG_EVENT_BYTES."""
    def event(obj):
        return b"data: " + json.dumps(obj).encode() + b"\n\n"
    pad = "p" * (BIG_EVENT_BYTES - 100)
    return [event({"choices": [{"delta": {"role": "assistant", "content": "an "}}]}),
            event({"choices": [{"delta": {"content": "answer"}}], "padding": pad}),
            event({"choices": [], "usage": {"prompt_tokens": 10, "completion_tokens": 2}}),
            b"data: [DONE]\n\n"]


class Fake:
    """Product API keys and Google replies on one asyncio server (a thread of its own), so that
    the fake itself holds a thousand connections without a thousand threads. It counts the
    connections it accepts, records the product API's charges and streams OpenAI replies."""

    def __init__(self, keys=KEYS, hold=HOLD_S, together=()):
        self.keys = keys
        self.hold = hold
        # Sizes of the groups of streams whose long lines are held at once: each stream of a
        # group sends the rest of its long line only when every stream of the group has had its
        # first half read, so the memory they hold together does not depend on the machine's
        # speed. Streams past the groups go on at once.
        self.groups = list(together)
        self.group_waiting = 0
        self.group_open = None
        self.connections = 0
        self.charges = []  # the bodies of the charges (credit deductions), in arrival order
        self.stream = chat_stream()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=2048))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path = lines[0].split(" ")[:2]
                length = 0
                for line in lines[1:]:
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                body = await reader.readexactly(length) if length else b""
                if path.startswith("/openai/"):
                    await self._chat_stream(writer)
                    continue
                if path == "/billing/credits":
                    if method == "POST":
                        self.charges.append(json.loads(body))
                    body = b'{"credits_spent": 1.5}' if method == "POST" else b'{"balance": 1e9}'
                elif path.startswith("/activities/"):
                    body = b"{}"
                elif method == "GET" and path.startswith("/org/api-keys"):
                    body = self.keys
                else:
                    await asyncio.sleep(self.hold)
                    body = REPLY
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def _chat_stream(self, writer):
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % sum(len(e) for e in self.stream))
        for e in self.stream:
            # the long line in two halves, so that every request holds half a line at once
            for half, part in enumerate((e[:len(e) // 2], e[len(e) // 2:])):
                writer.write(part)
                await writer.drain()
                if len(e) > 1000 and half == 0:
                    await self._held_with_its_group(writer)
                else:
                    await asyncio.sleep(0.01)

    async def _held_with_its_group(self, writer):
        """Waits until the client has read what was sent, then for the rest of its group."""
        sock = writer.get_extra_info("socket")
        with contextlib.suppress(AssertionError):  # a bound only: the client's reads are judged by the test
            await wait_until_async(lambda: _unread_bytes(sock) == 0, "client's read", 120)
        if not self.groups:
            return
        if self.group_open is None:
            self.group_open = asyncio.Event()
        opened = self.group_open
        self.group_waiting += 1
        if self.group_waiting >= self.groups[0]:
            self.groups.pop(0)
            self.group_waiting = 0
            self.group_open = None
            opened.set()
        # A request that failed before it reached the fake never joins: once no stream has
        # joined for a while, the ones waiting go on (the test's checks then say what happened).
        while not opened.is_set():
            joined = self.group_waiting
            try:
                await asyncio.wait_for(opened.wait(), 15)
            except asyncio.TimeoutError:
                if opened is self.group_open and self.group_waiting == joined:
                    self.groups.pop(0)
                    self.group_waiting = 0
                    self.group_open = None
                    opened.set()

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


def _unread_bytes(sock):
    """Bytes sent on the socket that its peer has not read yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def child_env(fake):
    """The environment of a child process that imports the module and calls the fake."""
    base = "http://127.0.0.1:%d" % fake.port
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    env["VELTRANE_OVERRIDE_GOOGLE_API_BASE"] = base
    env["VELTRANE_OVERRIDE_OPENAI_API_BASE"] = base + "/openai"
    return env


@pytest.fixture
def large_fake():
    f = Fake()
    yield f
    f.close()


def test_large_batch_under_low_limits_fails_alone_and_keeps_threads_flat(large_fake):
    env = child_env(large_fake)
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(NOFILE), str(EXTRA_ADDRESS_SPACE), str(REQUESTS)],
        env=env, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["count"] == REQUESTS
    assert out["nofile"] == NOFILE  # the module leaves the limits of its host alone
    # The runtime's own workers and the Python threads, but nothing per request.
    assert out["peak_threads"] <= (os.cpu_count() or 1) + 24, out["peak_threads"]
    assert out["ok"] > 0
    # Every request either answered or failed on its own, naming what it lacked.
    assert out["ok"] + len(out["errors"]) == REQUESTS
    assert all("Too many open files" in e for e in out["errors"]), set(out["errors"])


NO_THREAD_CHILD = r"""
import asyncio, resource
import ondrix

def request():
    return {"prompt_key": "message", "prompt_params": {"content": "q"},
            "args": {"agent_driver": "test_driver"}}

async def main():
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    saved = resource.getrlimit(resource.RLIMIT_AS)
    # room for Python's own allocations, none for a thread's stack
    resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), saved[1]))
    try:
        await ondrix.py_call_llm("user-nothread", [request()])
        print("RESULT no error")
    except RuntimeError as e:
        print("RESULT RuntimeError:", e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)
    out = await ondrix.py_call_llm("user-nothread", [request()])
    print("RESULT then", "ok" if not out["responses"][0]["is_error"] else "error")

asyncio.run(main())
"""


def test_a_batch_without_a_thread_fails_with_the_cause_and_the_next_one_runs(large_fake):
    env = child_env(large_fake)
    proc = subprocess.run([sys.executable, "-c", NO_THREAD_CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    lines = [l[len("RESULT "):] for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    assert lines[-2].startswith("RuntimeError: ondrix task failed: could not start it: "), lines
    assert "Resource temporarily unavailable" in lines[-2], lines
    assert lines[-1] == "then ok", lines


MEMORY_REQUESTS = 200
MEMORY_CHILD = r"""
import asyncio, json, os, resource, sys
import ondrix

n, extra = int(sys.argv[1]), int(sys.argv[2])

def request(i):
    return {"prompt_key": "message", "prompt_params": {"content": "q%d" % i},
            "args": {"agent_driver": "test_driver"}}

def descriptors():
    return len(os.listdir("/proc/self/fd"))

async def main():
    pieces = [0]

    async def cb(text):
        pieces[0] += 1

    # a first call sets up the runtime, its threads and a kept connection
    first = await ondrix.py_call_llm("user-memory", [request(-1)], [cb])
    assert not first["responses"][0]["is_error"], first
    before = descriptors()
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))
    out = await ondrix.py_call_llm("user-memory", [request(i) for i in range(n)], [cb] * n)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    answered = [r["activity_data"]["activity_id"] for r in out["responses"] if not r["is_error"]]
    errors = [e["error_message"] for r in out["responses"] if r["is_error"]
              for e in r["errors"] if e["error_type"] != "no_api_key"]
    outputs = {r["completion"]["output"] for r in out["responses"] if not r["is_error"]}
    print(json.dumps({"count": len(out["responses"]), "answered": answered, "errors": errors,
                      "outputs": sorted(outputs), "first": first["responses"][0]["activity_data"]["activity_id"],
                      "before": before, "after": descriptors()}))

asyncio.run(main())
"""


@pytest.fixture
def system_key_fake():
    # the first call alone, then the batch's 200 together
    f = Fake(keys=SYSTEM_KEYS, together=(1, MEMORY_REQUESTS))
    yield f
    f.close()


def test_memory_running_out_mid_batch_fails_requests_alone(system_key_fake):
    """200 requests each stream one event line of 6 MB while the address space has 1 GiB to
    spare: the process must live, every request answers or fails naming memory, each answer is
    charged once, and the batch leaves no descriptor behind."""
    fake = system_key_fake
    proc = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, str(MEMORY_REQUESTS), str(1 << 30)],
        env=child_env(fake), capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["count"] == MEMORY_REQUESTS
    assert out["answered"], "memory ran out for every request"
    assert out["outputs"] == ["an answer"]
    failed = MEMORY_REQUESTS - len(out["answered"])
    assert failed > 0, "the limit left memory for every request: the test shows nothing"
    assert all("out of memory" in e for e in out["errors"]), set(out["errors"])
    # one charge per answer, for the answers only
    charged = [c["inference_id"] for c in fake.charges]
    assert sorted(charged) == sorted(out["answered"] + [out["first"]])
    # connections the runtime keeps for later calls, nothing per request
    assert out["after"] <= out["before"] + 20, (out["before"], out["after"])


CONNECTIONS_CHILD = r"""
import asyncio, json, sys, time
import ondrix

async def main():
    for i in range(int(sys.argv[1])):
        out = await ondrix.py_call_llm("user-conn", [{"prompt_key": "message",
            "prompt_params": {"content": "q%d" % i}, "args": {"agent_driver": "test_driver"}}])
        assert not out["responses"][0]["is_error"], out

asyncio.run(main())
"""


def test_sequential_calls_reuse_their_connections():
    """Each call makes its own clients and runs on its own task; a run of 50 calls must still not
    open a connection (a TCP and TLS set-up) per call."""
    fake = Fake(hold=0)
    try:
        proc = subprocess.run([sys.executable, "-c", CONNECTIONS_CHILD, "50"],
                              env=child_env(fake), capture_output=True, text=True, timeout=120)
    finally:
        fake.close()
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert fake.connections <= 2, fake.connections
