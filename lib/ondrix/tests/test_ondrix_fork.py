"""The module in processes forked after it was used: plain `os.fork()` and a `multiprocessing`
pool with the fork start method. Each process gets only its own answers over connections of its
own, is charged once per answer it got, and its calls, activity uploads and log records all work
although the threads of its parent did not come with it.

Every scenario runs in a process of its own (the one that forks), pointed at the session's product
API and Google fake; a child that hangs ends itself (an alarm), and the test kills what is left.
"""
import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import ondrix

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "ingest"))
from fake_ingest import FakeIngest  # noqa: E402
from repo_conftest import wait_until

INGEST_TOKEN = "fork-ingest-token"

PRELUDE = r"""
import asyncio, json, os, select, signal, sys, time
import ondrix

def say(value):
    print("@@" + json.dumps(value), flush=True)  # apart from the console log lines

def wait_line():
    return sys.stdin.readline().strip()

def request(content):
    return {"prompt_key": "message", "prompt_params": {"content": content},
            "args": {"agent_driver": "test_driver"}}

def llm(user, contents):
    async def go():
        return await ondrix.py_call_llm(user, [request(c) for c in contents])
    return asyncio.run(go())

def call(user, contents):
    out = llm(user, contents)
    return [r["completion"]["output"] if not r["is_error"] else "error: " + json.dumps(r)[:400]
            for r in out["responses"]]

def submit(user, content):
    out = llm(user, [content])
    r = out["responses"][0]
    if r["is_error"]:
        return "error: " + json.dumps(r)[:400], None
    ad = r["activity_data"]
    aid = ondrix.py_submit_activity(ad["activity_id"], ad["activity_type"], ad["metadata"],
                                    ad["started_at"], ad["completed_at"], credits=ad["credits"],
                                    model=ad.get("model"), provider=ad.get("provider"),
                                    prompt_key=ad.get("prompt_key"))
    return r["completion"]["output"], aid

def log_records(text):
    path = os.path.join(os.environ["VELTRANE_LOG_DIR"], "veltrane.jsonl")
    try:
        with open(path) as f:
            return sum(1 for line in f if text in line)
    except FileNotFoundError:
        return 0

def wait_for_records(text, count, bound=30.0):
    end = time.monotonic() + bound
    while log_records(text) < count and time.monotonic() < end:
        time.sleep(0.05)
    return log_records(text)

def fork_child(body, linger=False):
    # Runs body() in a forked child; returns (pid, read end of the pipe it answers on). A child
    # that lingers stays, with its threads, after its answer until it is killed.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(90)  # a child that hangs ends itself
        os.close(r)
        try:
            os.write(w, json.dumps(body()).encode())
            os.close(w)
            while linger:
                signal.pause()
        finally:
            os._exit(0)
    os.close(w)
    return pid, r

def child_answer(pid, r, bound=60.0):
    # The child's answer, or None when it gave none within `bound` (it is killed then).
    got, end = b"", time.monotonic() + bound
    while time.monotonic() < end:
        ready, _, _ = select.select([r], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        piece = os.read(r, 65536)
        if not piece:
            break
        got += piece
    os.close(r)
    try:
        return json.loads(got) if got else None
    except ValueError:
        return None
"""

CALL_LOG = "call_llm invoked"


class Script:
    """A Python process running PRELUDE + body, read line by line with a bound on every wait."""

    def __init__(self, body, env):
        code = PRELUDE + textwrap.dedent(body)
        self.log_dir = env["VELTRANE_LOG_DIR"]
        self.proc = subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def read(self, bound=120.0):
        end = time.monotonic() + bound
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                self.kill()
                pytest.fail("no answer within %.0f s" % bound)
            if line is None:
                self.proc.wait(timeout=10)
                pytest.fail("the script ended: %s" % self.proc.stderr.read()[-4000:])
            if line.startswith("@@"):
                return json.loads(line[2:])

    def send(self, text="go"):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self, bound=60.0):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail("the script did not end within %.0f s" % bound)

    def kill(self):
        # The whole session: forked children that hang go too.
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)


@pytest.fixture
def script_env(fake, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(ondrix.__file__).resolve().parent)
    env["VELTRANE_LOG_DIR"] = str(tmp_path / "logs")
    return env


@pytest.fixture
def ingest(script_env):
    """An ingestion fake for the activity rows, which the scripts stream to."""
    import corvith
    fake = FakeIngest(INGEST_TOKEN, corvith)
    script_env["VELTRANE_OVERRIDE_INGEST_URL"] = fake.url
    script_env["VELTRANE_OVERRIDE_ONDRIX_INGEST_TOKEN"] = INGEST_TOKEN
    yield fake
    fake.stop()


@pytest.fixture
def run_script(script_env):
    started = []

    def start(body):
        s = Script(body, script_env)
        started.append(s)
        return s

    yield start
    for s in started:
        if s.proc.poll() is None:
            s.kill()


def owner(path, headers, body):
    """Whose request this is, from what the scripts put in it: the bearer user of a product API
    call, the `who=` tag of a prompt. None for what names neither (activity uploads)."""
    auth = headers.get("Authorization", "")
    for who in ("parent", "child"):
        if auth == "Bearer user-" + who or b"who=" + who.encode() in body:
            return who
    return None


def deductions(fake, user):
    return sum(1 for m, p, h, _ in fake.requests
               if m == "POST" and p == "/billing/credits" and h.get("Authorization") == "Bearer " + user)


# The pool's idle threads end 10 s after their last job: a fork after that finds none of them.
@pytest.mark.parametrize("pause", [0, 11], ids=["right_after_a_call", "once_idle_threads_ended"])
def test_parent_and_child_keep_to_their_own_connections_and_answers(fake, run_script, pause):
    """Ten kept connections, then a fork, and a batch of ten in each process at once."""
    s = run_script("""
        N = 10
        def batch(who):
            return call("user-" + who, ["who=%%s_%%d delay=300" %% (who, i) for i in range(N)])
        warm = batch("parent")
        time.sleep(%d)
        pid, r = fork_child(lambda: batch("child"))
        mine = batch("parent")
        say({"warm": warm, "parent": mine, "child": child_answer(pid, r)})
        os.waitpid(pid, 0)
    """ % pause)
    got = s.read()
    assert s.finish() == 0
    with fake.lock:
        carried = list(fake.carried)
    owners = {}
    for port, _, path, headers, body in carried:
        who = owner(path, headers, body)
        if who:
            owners.setdefault(port, set()).add(who)
    shared = {port: sorted(w) for port, w in owners.items() if len(w) > 1}
    assert shared == {}, "connections that carried both processes' requests: %s" % shared
    assert {w for ws in owners.values() for w in ws} == {"parent", "child"}
    expected = lambda who: ["echo: who=%s_%d delay=300" % (who, i) for i in range(10)]
    assert got["warm"] == expected("parent")
    assert got["parent"] == expected("parent")
    assert got["child"] is not None, "the child gave no answer"
    assert got["child"] == expected("child")
    # One deduction per answer delivered, in each process.
    assert deductions(fake, "user-child") == 10
    assert deductions(fake, "user-parent") == 20


def test_a_child_forked_right_after_a_call_makes_its_own_calls(fake, run_script):
    """The fork comes within a second of the parent's call, while the pool's threads that ran it
    still wait for more work in the parent; the child's call, its activity upload and its log
    records all go through."""
    s = run_script("""
        first, _ = submit("user-parent", "who=parent_0")
        forked_after = time.monotonic()
        def child():
            started = time.monotonic()
            answer, aid = submit("user-child", "who=child_0")
            # The record of the child's call reaches the file from the child's own writer.
            return {"answer": answer, "aid": aid, "records": wait_for_records("%s", 2),
                    "seconds": time.monotonic() - started}
        pid, r = fork_child(child, linger=True)
        say({"first": first, "child": child_answer(pid, r)})
        wait_line()  # until the child's activity has arrived
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    """ % CALL_LOG)
    got = s.read()
    child = got["child"]
    assert got["first"] == "echo: who=parent_0"
    assert child is not None, "the child gave no answer"
    assert child["answer"] == "echo: who=child_0"
    assert child["records"] == 2
    wait_until(lambda: uploaded(fake, child["aid"]), "activity of the child")
    s.send()
    assert s.finish() == 0
    assert deductions(fake, "user-child") == 1


def test_a_child_forked_while_a_thread_fetches_the_keys_fetches_its_own(fake, run_script):
    """Another thread of the parent is fetching the user's provider keys at the fork: the fetch
    stays in the parent, and the child's call for the same user fetches for itself."""
    fake.keys_delay = 3.0
    s = run_script("""
        import threading
        t = threading.Thread(target=lambda: call("user-keys", ["who=parent_0"]))
        t.start()
        say("started")
        wait_line()  # the keys fetch is under way
        pid, r = fork_child(lambda: call("user-keys", ["who=child_0"]))
        say({"child": child_answer(pid, r)})
        t.join(60)
        os.waitpid(pid, 0)
    """)
    assert s.read() == "started"
    wait_until(lambda: fake.count("GET", "/org/api-keys") >= 1, "key request")
    s.send()
    got = s.read()
    assert got["child"] == ["echo: who=child_0"], "the child gave no answer"
    assert s.finish() == 0


def test_a_multiprocessing_fork_pool_of_two_answers_each_worker(fake, ingest, run_script):
    """Workers forked right after a call: each one's call is answered and charged, and its
    activity reaches the product API and the ingestion stream from the worker itself."""
    s = run_script("""
        import multiprocessing

        ctx = multiprocessing.get_context("fork")
        both = ctx.Barrier(2)

        def work(i):
            both.wait(60)  # one task in each worker
            answer, aid = submit("user-child", "who=child_%d" % i)
            return os.getpid(), answer, aid

        first, first_id = submit("user-parent", "who=parent_0")
        say(first_id)
        wait_line()  # the parent's stream is running
        with ctx.Pool(2) as pool:
            results = pool.map_async(work, range(2)).get(90)
            say({"first": first, "results": results})
            wait_line()  # while the workers live, their uploads and records arrive
    """)
    # The stream is started by the process's first row, on a thread of its own; a fork while it
    # starts could copy a lock of the libraries it starts with held, and the child's stream would
    # never start. The workers here are forked once it runs.
    first_id = s.read()
    streamed = lambda f: {r["activity_id"] for r in f.rows["agent.activities"]}
    assert ingest.wait_for(lambda f: first_id in streamed(f)), "the parent's row never arrived"
    s.send()
    got = s.read()
    results = got["results"]
    assert got["first"] == "echo: who=parent_0"
    assert len({pid for pid, _, _ in results}) == 2
    assert [answer for _, answer, _ in results] == ["echo: who=child_0", "echo: who=child_1"]
    ids = [aid for _, _, aid in results]
    wait_until(lambda: all(uploaded(fake, aid) for aid in ids), "activity of every worker")
    assert ingest.wait_for(lambda f: set(ids) <= streamed(f)), "a worker's row never arrived"
    records = lambda: log_count(s.log_dir, CALL_LOG)
    wait_until(lambda: records() == 3, "3 records", detail=lambda: "records written: %d of 3" % records())
    s.send()
    assert s.finish() == 0
    assert deductions(fake, "user-child") == 2


def uploaded(fake, activity_id):
    """Whether an accepted activity upload carried the record."""
    with fake.lock:
        uploads = list(fake.uploads)
    return any(rec.get("activity_id") == activity_id for _, records in uploads for rec in records)


def log_count(log_dir, text):
    path = pathlib.Path(log_dir) / "veltrane.jsonl"
    if not path.exists():
        return 0
    return sum(1 for line in path.read_text().splitlines() if text in line)


def test_streamed_batches_answer_every_process_around_repeated_forks(fake, run_script):
    """A batch streams in the parent while it forks four times in a row, and each child streams
    a batch of its own. Fibers switch stacks in every process; the sanitizer check runs this, so
    each switch must be known to the sanitizer, or it takes a fiber's frames for the thread's.
    Under AddressSanitizer a child may also hang at its first allocation: GCC 12's runtime takes
    no lock of its own allocator around a fork, so a child can copy one that another thread held
    (seen under load, every hung child waiting in the sanitizer's allocator). There a child that
    gives no answer is killed and let be, and the others must answer; a sanitizer report still
    fails the test, as it ends its child with an abort. Without the sanitizer every child answers."""
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    s = run_script("""
        import threading
        def streamed(who, n):
            pieces = []
            async def go():
                reqs = [request("who=%s_%d chunks=3 pause=5" % (who, i)) for i in range(n)]
                return await ondrix.py_call_llm("user-" + who, reqs, [pieces.append] * n)
            out = asyncio.run(go())
            return ([r["completion"]["output"] if not r["is_error"] else "error" for r in
                     out["responses"]], len(pieces) >= 3 * n)
        beside = []
        t = threading.Thread(target=lambda: beside.append(streamed("parent", 8)))
        t.start()
        children = []
        for _ in range(4):
            pid, r = fork_child(lambda: streamed("child", 4))
            answer = child_answer(pid, r)
            if answer is None:
                os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            children.append([answer, os.waitstatus_to_exitcode(status)])
        t.join(60)
        say({"beside": beside, "children": children, "after": streamed("parent", 8)})
    """)
    got = s.read()
    assert s.finish() == 0
    answers = lambda who, n: (["echo: who=%s_%d chunks=3 pause=5" % (who, i) for i in range(n)],
                              True)
    assert [tuple(a) for a in got["beside"]] == [answers("parent", 8)]
    assert tuple(got["after"]) == answers("parent", 8)
    children = [(tuple(c) if c else None, code) for c, code in got["children"]]
    if sanitized:
        children = [c for c in children if c != (None, -signal.SIGKILL)]
        assert children, "no child answered"
    assert children == [(answers("child", 4), 0)] * (len(children) if sanitized else 4)


def test_the_fork_handlers_allocate_nothing_in_the_child(fake, ingest, run_script, script_env,
                                                         build_dir):
    """Every fork runs the modules' handlers in the child, also a fork that a library makes only
    to exec a program. There another thread may have held the allocator's lock when the process
    was copied, and an allocation then waits for ever: the handlers make and free nothing, and
    the child's own state is made at its first use instead."""
    probe = pathlib.Path(build_dir) / "lib" / "ondrix" / "fork_alloc_probe.so"
    assert probe.exists(), probe
    script_env["LD_PRELOAD"] = str(probe)
    s = run_script("""
        import ctypes
        probe = ctypes.CDLL(None)
        # Every handler is in place once the modules have run a call with a synchronous
        # callback, uploaded an activity and streamed its row, and logged.
        pieces = []
        async def go():
            return await ondrix.py_call_llm("user-parent", [request("who=parent_0 chunks=3")],
                                            [pieces.append])
        asyncio.run(go())
        submitted, _ = submit("user-parent", "who=parent_1")
        probe.fork_alloc_probe_arm()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, str(probe.fork_alloc_probe_count()).encode())
            os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        say({"submitted": submitted, "in_child": int(os.read(r, 64) or b"-1")})
    """)
    got = s.read()
    assert s.finish() == 0
    assert not str(got["submitted"]).startswith("error"), got
    assert got["in_child"] == 0, "the fork handlers allocated or freed %d times" % got["in_child"]
