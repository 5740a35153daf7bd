"""Interpreter exit right after a batch: worker threads still releasing the batch's Python objects
must not touch an interpreter that finalises (the process used to end with SIGABRT or SIGSEGV)."""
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
