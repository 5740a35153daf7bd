"""Interpreter exit right after a batch: worker threads still releasing the batch's Python objects
must not touch an interpreter that finalises (the process used to end with SIGABRT or SIGSEGV)."""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


PROCESSES = 100
AT_ONCE = 6
REQUESTS = 16

SCRIPT = """
import asyncio, sys
import ondrix

def request(i):
    return {"prompt_key": "message", "prompt_params": {"content": "exit run %d chunks=4" % i},
            "args": {"agent_driver": "test_driver"}}

async def main():
    pieces = []

    async def cb(text):
        await asyncio.sleep(0)
        pieces.append(text)

    n = int(sys.argv[1])
    out = await ondrix.py_call_llm("user-exit", [request(i) for i in range(n)], [cb] * n)
    ok = sum(1 for r in out["responses"] if not r["is_error"])
    print(ok, len(pieces) > 0)

asyncio.run(main())
"""


def test_processes_exit_cleanly_right_after_a_streamed_batch(fake):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

    def one(_):
        return subprocess.run([sys.executable, "-c", SCRIPT, str(REQUESTS)], env=env,
                              capture_output=True, text=True, timeout=120)

    with ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(one, range(PROCESSES)))
    failed = [(r.returncode, r.stderr[-300:]) for r in runs if r.returncode != 0]
    assert failed == [], "%d of %d processes failed: %s" % (len(failed), PROCESSES, failed[:3])
    assert {r.stdout.strip().splitlines()[-1] for r in runs} == {"%d True" % REQUESTS}
    assert fake.count("POST", "/v1alpha/models/") == PROCESSES * REQUESTS


# Four daemon threads each stream one long reply with a synchronous callback that takes 50 ms
# a piece; the main thread exits as soon as every stream has handed over its first piece, so
# the batch threads still read events while the interpreter and then the process go away.
IN_FLIGHT_SCRIPT = """
import asyncio, sys, threading, time
import ondrix

THREADS = 4
first_piece = [threading.Event() for _ in range(THREADS)]
streaming = [False] * THREADS

def stream(i):
    def cb(text):
        streaming[i] = True
        first_piece[i].set()
        time.sleep(0.05)
    request = {"prompt_key": "message",
               "prompt_params": {"content": "x" * 3000 + " in flight chunks=3000 pause=1"},
               "args": {"agent_driver": "test_driver"}}
    async def call():
        # Several requests a batch: while one waits on its callback the others read on.
        return await ondrix.py_call_llm("user-in-flight-%d" % i, [request] * 4, [cb] * 4)
    try:
        out = asyncio.run(call())
        print("ended before the exit:", out, file=sys.stderr, flush=True)
    finally:
        first_piece[i].set()

for i in range(THREADS):
    threading.Thread(target=stream, args=(i,), daemon=True).start()
for event in first_piece:
    if not event.wait(120):
        sys.exit(3)
if not all(streaming):
    sys.exit(4)
print("streaming", flush=True)
sys.exit(0)
"""

EXIT_RUNS = 5


def test_exit_with_streams_in_flight_frees_nothing_the_batch_threads_still_read(fake):
    # OpenAI's event stream, read by the chat driver's stream state piece by piece.
    fake.keys_body = json.dumps({"is_custom_keys": True, "providers": {
        "openai": {"api_key": "in-flight", "key_origin": "custom"}}})
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("MALLOC_CHECK_", "3")
    runs = [subprocess.run([sys.executable, "-c", IN_FLIGHT_SCRIPT], env=env, capture_output=True,
                           text=True, timeout=120) for _ in range(EXIT_RUNS)]
    failed = [(r.returncode, r.stderr[-600:]) for r in runs if r.returncode != 0]
    assert failed == [], "%d of %d exits failed: %s" % (len(failed), EXIT_RUNS, failed[:2])
    assert [(r.stdout.strip().splitlines() or [""])[-1] for r in runs] == ["streaming"] * EXIT_RUNS
