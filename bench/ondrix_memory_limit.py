"""2,000 concurrent one-request ondrix.py_call_llm calls near the address-space limit: the child of
lib/ondrix/tests/test_ondrix_calls.py sets RLIMIT_AS to what it uses after a first call plus room
for STACKS thread stacks of 8 MiB (default 40), against that test's loopback product-API and
Google fake, whose replies come after 0.2 s.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_memory_limit.py [STACKS] [RUNS]

Prints, per run, the wall time, the calls answered, the failures, the peak thread count and the
machine's load. Target: every call answered in each run, within a few times the unlimited
figure (STACKS 0), never one call at a time (2,000 x 0.2 s = 400 s).
"""
import importlib.util
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "calls_fixture", os.path.join(HERE, "..", "lib", "ondrix", "tests", "test_ondrix_calls.py"))
calls = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(calls)

CALLS = 2000


def main():
    stacks = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (saved[1], saved[1]))
    walls = []
    for run in range(runs):
        fake = calls.Fake(hold=0.2)
        try:
            start = time.monotonic()
            out, _ = calls.run_child(fake, calls.MANY_CHILD, CALLS, stacks, timeout=1200)
            walls.append(time.monotonic() - start)
        finally:
            fake.close()
        print("run %d: %.2f s, %d of %d answered, peak %d threads, load %.1f%s" % (
            run, walls[-1], out["answered"], CALLS, out["peak_threads"], os.getloadavg()[0],
            ", failures: " + "; ".join(out["failures"]) if out["failures"] else ""), flush=True)
    print("room for %d stacks: %d runs, wall %.2f..%.2f s" % (stacks, runs, min(walls), max(walls)))


if __name__ == "__main__":
    main()
