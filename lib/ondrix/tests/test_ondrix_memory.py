"""Memory running out inside the module's calls: the call that cannot be made raises MemoryError
(at the call, or from its awaitable), the calls already running go on to their answers, and the
process never aborts. Run in a child whose address space is cut to a little above what it uses,
so that allocations fail at different points of the calls."""
import importlib.util
import pathlib

import pytest

# The many-call fake and child runner of the concurrency tests.
_spec = importlib.util.spec_from_file_location(
    "ondrix_calls_fakes", pathlib.Path(__file__).with_name("test_ondrix_calls.py"))
calls = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(calls)
fake = calls.fake  # the fixture: that fake holds thousands of connections at once

MEMORY_CHILD = calls.COMMON + r"""
import collections
margin = int(sys.argv[1]) << 20
n = int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
kinds = collections.Counter()

def kind(out):
    if answered(out):
        return "answered"
    if isinstance(out, MemoryError):
        return "MemoryError"
    if isinstance(out, dict):
        return "error entry: " + out["responses"][0]["errors"][0]["error_message"][:120]
    return "raised " + repr(out)[:120]

async def main():
    # a first call sets up the runtime, its threads and the connection to the product API
    assert answered(await ondrix.py_call_llm("user-memory", [request("first")]))
    # made before the limit: what the script itself needs while it is in force (a gather would
    # need a table of its own, which could fail apart from the calls)
    futures, outs = [None] * n, [None] * n
    requests = [[request("m%d" % i)] for i in range(n)]
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + margin, resource.RLIM_INFINITY))
    try:
        for i in range(n):
            try:
                futures[i] = ondrix.py_call_llm("user-memory", requests[i])
            except MemoryError as e:
                outs[i] = e
        for i in range(n):
            if futures[i] is not None:
                try:
                    outs[i] = await futures[i]
                except BaseException as e:  # judged below
                    outs[i] = e
                futures[i] = None
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    kinds.update(map(kind, outs))
    # the module goes on working once memory is there again
    assert answered(await ondrix.py_call_llm("user-memory", [request("after")]))

asyncio.run(main())
print("RESULT " + json.dumps(kinds))
"""

CALLS = 2000
# Address space above what the child uses when the calls start: room for some of the calls'
# stacks and replies, so that allocations fail inside the calls at different points (in the call
# itself, for a stack, in a request) while the others go on. Several runs, since where they fail
# differs from run to run.
MARGIN_MIB = 8


@pytest.mark.parametrize("fake", [0.2], indirect=True, ids=["held-0.2s"])
@pytest.mark.parametrize("run", [1, 2, 3])
def test_calls_without_memory_raise_memory_error_and_the_others_answer(fake, run):
    out, stderr = calls.run_child(fake, MEMORY_CHILD, MARGIN_MIB, CALLS)
    assert "terminate called" not in stderr
    assert sum(out.values()) == CALLS, out
    # a request that could not run for memory may also come back alone as its error entry
    assert set(out) <= {"answered", "MemoryError",
                        "error entry: Request could not run: std::bad_alloc"}, out
    assert out.get("MemoryError", 0) > 0 and out.get("answered", 0) > 0, out
