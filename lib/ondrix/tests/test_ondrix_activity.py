"""Activity functions of ondrix: arguments, and end to end the uploads to the product API fake
(multipart, gzip parts) and the rows of agent.activities at the ingestion fake.

The sink, its stream and the ingestion token are process-wide and set once, so every scenario that
looks at what arrives runs in a child process of its own, pointed at the session's product API and
Google fake and at a fresh ingestion fake.
"""
import asyncio
import contextlib
import collections
import datetime
import email.parser
import email.policy
import enum
import gzip
import inspect
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import types

import pytest

import ondrix

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "ingest"))
from fake_ingest import FakeIngest  # noqa: E402
from repo_conftest import wait_until

TOKEN = "activity-ingest-token"
UPLOAD = "/activities/ingest/v2"


def test_signatures_and_ids():
    assert str(inspect.signature(ondrix.py_generate_activity_id)) == "()"
    assert str(inspect.signature(ondrix.py_update_activity_sink_jwt)) == "(jwt)"
    assert str(inspect.signature(ondrix.py_submit_activity)) == (
        "(activity_id, activity_type, metadata, started_at, completed_at, parent_activity_id=None, "
        "dataset_id=None, chat_id=None, message_id=None, credits=0.0, model=None, provider=None, "
        "tool_name=None, prompt_key=None, query=None, duration_ns=None)")
    ids = {ondrix.py_generate_activity_id() for _ in range(100)}
    assert len(ids) == 100 and all(type(i) is str and 0 < len(i) <= 22 for i in ids)
    assert not any(c in i for i in ids for c in "0OIl")


def test_argument_errors_submit_nothing(fake):
    base = ("a1", "tool_call", {}, 100.0, 100.5)
    cases = [
        (base[:4], {}, TypeError, "completed_at"),
        ((1,) + base[1:], {}, TypeError, "activity_id"),
        (base[:3] + ("100",) + base[4:], {}, TypeError, "started_at"),
        (base, {"credits": None}, TypeError, "credits"),
        (base, {"duration_ns": 1.5}, TypeError, "duration_ns"),
        (base, {"model": 3}, TypeError, "model"),
        (base, {"bogus": 1}, TypeError, None),
        (base[:2] + ({"x": object()},) + base[3:], {}, ValueError, "Invalid metadata: "),
        (base[:2] + ({1: "x"},) + base[3:], {}, ValueError, "Invalid metadata: "),
        (base[:2] + ({"x": "\ud800"},) + base[3:], {}, ValueError, "Invalid metadata: "),
        (("\ud800",) + base[1:], {}, UnicodeEncodeError, None),
        # A credit value the row's non-nullable float column cannot hold.
        (base, {"credits": float("inf")}, ValueError, "Invalid credits: "),
        (base, {"credits": float("-inf")}, ValueError, "Invalid credits: "),
        (base, {"credits": float("nan")}, ValueError, "Invalid credits: "),
    ]
    # Metadata is dict, list, tuple, str, int, float, bool or None, at any depth; other
    # containers are refused even when they look like a mapping or a sequence.
    for bad in ({1, 2}, frozenset(), {"x": {1}}, [range(3)], types.MappingProxyType({"a": 1}),
                collections.deque([1]), collections.UserDict({"a": 1}),
                collections.UserList([1]), {"x": b"raw"}, bytearray(b"x"), 1j):
        cases.append((base[:2] + (bad,) + base[3:], {}, ValueError, "Invalid metadata: "))
    for args, kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            ondrix.py_submit_activity(*args, **kwargs)
        if text:
            assert str(info.value).startswith(text) or text in str(info.value), (args, info.value)
    # Positional and keyword forms, an int time; the id comes back.
    assert ondrix.py_submit_activity("a2", "tool_call", [], 100, completed_at=101) == "a2"
    # Subclasses of the allowed types are those types.
    meta = collections.OrderedDict(a=(1, 2.5, True, None), b=enum.IntEnum("E", "x").x)
    assert ondrix.py_submit_activity("a3", "tool_call", meta, 1.0, 2.0) == "a3"


def test_update_jwt_needs_str_and_resolves_to_none(fake):
    with pytest.raises(TypeError, match="jwt"):
        asyncio.run(_call(lambda: ondrix.py_update_activity_sink_jwt(5)))
    assert asyncio.run(_call(lambda: ondrix.py_update_activity_sink_jwt("t"))) is None
    # A token that cannot travel in a header is refused at once, before any task starts.
    for bad in ("a\r\nX-Evil: 1", "a\n", "\r", "a\x00b", "a\tb", "a\x7f", "a\x85b"):
        with pytest.raises(ValueError, match="jwt"):
            asyncio.run(_call(lambda: ondrix.py_update_activity_sink_jwt(bad)))


async def _call(make):
    return await make()


# ---- end to end in a child process ---------------------------------------------------------

CHILD = r"""
import asyncio, json, os, sys
import ondrix

def wait_line():
    line = sys.stdin.readline()
    return line.strip()

def say(value):
    # Apart from the console log lines, which the log writer puts on the same pipe: one write of
    # less than a pipe's atomic size, so that no log line lands inside it.
    line = ("@@" + json.dumps(value) + "\n").encode()
    assert len(line) <= 4096, len(line)
    os.write(1, line)

{body}
"""


class Child:
    def __init__(self, body, env):
        code = CHILD.format(body=textwrap.dedent(body))
        self.proc = subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def read(self):
        while True:
            line = self.proc.stdout.readline()
            assert line, self.proc.stderr.read()[-4000:]
            if line.startswith("@@"):
                return json.loads(line[2:])

    def wait_error_line(self, text):
        """Reads the child's standard error, where its error log lines go, up to the line that
        holds `text`."""
        while True:
            line = self.proc.stderr.readline()
            assert line, "the child ended before a line with " + text
            if text in line:
                return line

    def send(self, text="go"):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=60)


@pytest.fixture
def ingest():
    import corvith
    fake = FakeIngest(TOKEN, corvith)
    yield fake
    fake.stop()


_STATE = []  # the product API fake's state, while a child test runs


def fake_state():
    return _STATE[-1]


@pytest.fixture
def child_env(fake, fake_base, ingest):
    _STATE.append(fake)
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(ondrix.__file__).resolve().parent)
    env["VELTRANE_OVERRIDE_INGEST_URL"] = ingest.url
    env["VELTRANE_OVERRIDE_ONDRIX_INGEST_TOKEN"] = TOKEN
    yield env
    _STATE.pop()


def uploads(ids=None):
    """The activity uploads so far that carry one of `ids` (all when None):
    (headers, [(name, content type, bytes)]). The in-process tests' own uploads may arrive too."""
    out = []
    with fake_state().lock:
        reqs = list(fake_state().activity_requests)
    for _, _, headers, body in reqs:
        head = "Content-Type: %s\r\n\r\n" % headers["Content-Type"]
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
        parts = [(p.get_param("name", header="content-disposition"), p.get_content_type(),
                  p.get_payload(decode=True)) for p in msg.iter_parts()]
        if ids is None or {"activity_" + i for i in ids} & {p[0] for p in parts}:
            out.append((headers, parts))
    return out


def uploaded_records(ids):
    """Per activity id: (summary dict, full record dict) from the uploads, in arrival order."""
    got = {}
    for _, parts in uploads(ids):
        assert parts[0][:2] == ("activities", "application/json")
        summaries = json.loads(parts[0][2])
        names = [p[0] for p in parts[1:]]
        assert names == ["activity_" + s["activity_id"] for s in summaries]
        for s, (_, ctype, gz) in zip(summaries, parts[1:]):
            assert ctype == "application/gzip"
            got[s["activity_id"]] = (s, json.loads(gzip.decompress(gz)))
    return got


def micros(seconds):
    return int(round(seconds * 1e6))


def as_micros(value):
    if isinstance(value, datetime.datetime):
        epoch = datetime.datetime(1970, 1, 1, tzinfo=value.tzinfo)
        return (value - epoch) // datetime.timedelta(microseconds=1)
    return value


def test_submitted_activities_reach_both_fakes(child_env, ingest, req):
    child = Child("""
        async def main():
            assert await ondrix.py_update_activity_sink_jwt("jwt-1") is None
            rs = await ondrix.py_call_llm("user-1", [REQUEST])
            return rs["responses"][0]["activity_data"]
        ad = asyncio.run(main())
        ids = [ondrix.py_submit_activity(
            ad["activity_id"], ad["activity_type"], ad["metadata"], ad["started_at"],
            ad["completed_at"], dataset_id=ad.get("dataset_id"), credits=ad["credits"],
            model=ad.get("model"), provider=ad.get("provider"), prompt_key=ad.get("prompt_key"),
            duration_ns=ad.get("duration_ns"))]
        ids.append(ondrix.py_submit_activity("t1", "tool_call", {}, 100.0, 100.5))
        ids.append(ondrix.py_submit_activity(
            "t2", "tool_call",
            {"is_error": True, "error_type": "boom", "completion_timestamp": " 12.25 ",
             "artifacts": [{"id": "a", "type": "chart", "title": "T", "description": "d"}, 3]},
            100, 99.0, tool_name="sql", chat_id="c", query="q" * 3000000, duration_ns=-5))
        ids.append(ondrix.py_submit_activity("t3", "x", None, 1.0, 2.0))
        ids.append(ondrix.py_submit_activity("t4", "x", ["a", 1], 1.0, 2.0, credits=2))
        ids.append(ondrix.py_submit_activity("t\\"5", "x", {"is_error": "yes", "error_type": 1},
                                             1.0, 2.0))
        say({"ad": ad, "ids": ids})
        wait_line()
    """.replace("REQUEST", repr(req("hello activity"))), child_env)
    try:
        out = child.read()
        ad, ids = out["ad"], out["ids"]
        assert ids == [ad["activity_id"], "t1", "t2", "t3", "t4", 't"5']
        wait_until(lambda: set(ids) <= set(uploaded_records(ids)), "upload of every record")
        # The pipeline set the caller's credential as the token before it built the activity.
        assert [h["Authorization"] for h, _ in uploads(ids)] == ["Bearer user-1"]
        got = uploaded_records(ids)

        s, full = got[ad["activity_id"]]
        assert "metadata" not in s and full["metadata"] == ad["metadata"]
        assert full["provider"] == ad["provider"] == "google"

        s, full = got["t1"]
        assert s == {"activity_id": "t1", "started_at": 100.0, "activity_type": "tool_call",
                     "credits": 0.0, "completed_at": 100.5, "duration_ns": 500000000,
                     "agent_driver": "tool_call"}
        assert list(full) == ["activity_id", "started_at", "activity_type", "credits",
                              "dataset_id", "completed_at", "duration_ns", "agent_driver",
                              "metadata"]
        assert full["dataset_id"] is None and full["metadata"] == {}

        s, full = got["t2"]
        assert s["is_error"] is True and s["error_type"] == "boom" and s["duration_ns"] == 0
        assert s["artifacts"] == [{"description": "d", "id": "a", "type": "chart"}, 3]
        assert full["artifacts"][0]["title"] == "T" and len(full["query"]) == 3000000
        assert full["tool_name"] == "sql" and full["chat_id"] == "c"

        assert got["t3"][1]["metadata"] is None
        assert got["t4"][1]["metadata"] == ["a", 1] and got["t4"][0]["credits"] == 2.0
        assert "is_error" not in got["t4"][0] and "is_error" not in got['t"5'][0]
        assert "error_type" not in got['t"5'][0]

        assert ingest.wait_for(lambda f: len(f.rows["agent.activities"]) >= len(ids)), \
            ingest.problems
        rows = {r["activity_id"]: r for r in ingest.rows["agent.activities"]}
        assert not ingest.problems
        r = rows[ad["activity_id"]]
        # seconds as a double near 1.8e9 carry about a quarter of a microsecond, so the two
        # conversions may round to neighbouring microseconds
        assert abs(as_micros(r["started_at"]) - micros(ad["started_at"])) <= 1
        assert r["input_tokens"] == ad["metadata"]["input_tokens"]
        assert r["completion_preview"] == ad["metadata"]["completion_preview"]
        assert r["prompt_key"] == ad["prompt_key"] and r["provider"] == "google"
        r = rows["t2"]
        assert as_micros(r["completion_timestamp"]) == 12250000
        assert r["tool_name"] == "sql" and r["is_error"] is True and len(r["query"]) == 3000000
        assert r["artifacts"][0]["artifact_type"] == "chart"
        assert rows["t1"]["duration_ns"] == 500000000 and rows["t1"]["credits"] == 0.0
    finally:
        child.close()


def test_refused_values_cost_no_other_record(child_env, ingest):
    """A credit value no row can hold, metadata outside the allowed types and a token that no
    header can carry are refused at the call; the good records around them all arrive, at both
    fakes, with the last good token."""
    child = Child("""
        async def set_token(t):
            await ondrix.py_update_activity_sink_jwt(t)

        refused = []
        asyncio.run(set_token("jwt-good"))
        try:
            asyncio.run(set_token("jwt-bad\\r\\nX-Evil: 1"))
        except ValueError:
            refused.append("jwt")
        for i in range(10):
            ondrix.py_submit_activity("g%d" % i, "x", {"i": i}, 1.0, 2.0, credits=0.5)
            for name, kwargs in (("inf", {"credits": float("inf")}),
                                 ("nan", {"credits": float("nan")}),
                                 ("set", {"metadata": {"s": {1}}})):
                args = {"activity_id": "bad-%s-%d" % (name, i), "activity_type": "x",
                        "metadata": {}, "started_at": 1.0, "completed_at": 2.0}
                args.update(kwargs)
                try:
                    ondrix.py_submit_activity(**args)
                except ValueError:
                    refused.append(args["activity_id"])
        say(refused)
        wait_line()
    """, child_env)
    try:
        refused = child.read()
        expected = ["jwt"] + ["bad-%s-%d" % (n, i) for i in range(10) for n in ("inf", "nan", "set")]
        good = ["g%d" % i for i in range(10)]
        ingest.wait_for(lambda f: len(f.rows["agent.activities"]) >= 10, timeout=30)
        with contextlib.suppress(AssertionError):  # judged below, with what did arrive
            wait_until(lambda: set(good) <= set(uploaded_records(good)), "upload of the good records", 30)
        rows = sorted(r["activity_id"] for r in ingest.rows["agent.activities"])
        uploaded = sorted(uploaded_records(good))
        assert (refused, rows, uploaded) == (expected, sorted(good), sorted(good))
        assert {h["Authorization"] for h, _ in uploads(good)} == {"Bearer jwt-good"}
        assert not ingest.problems
    finally:
        child.close()


def test_upload_retries_and_refusals(child_env):
    fake_state().activity_script = ["drop", 503, 200, 401]
    fake_state().activity_match = b'name="activity_r'  # not the in-process tests' uploads
    child = Child("""
        say(ondrix.py_submit_activity("r1", "x", {}, 1.0, 2.0))
        wait_line()
        say(ondrix.py_submit_activity("r2", "x", {}, 1.0, 2.0))
        wait_line()
    """, child_env)
    try:
        assert child.read() == "r1"
        # A dropped connection and a 503 are retried; the third attempt is taken.
        wait_until(lambda: len(uploads(["r1"])) == 3, "3 uploads of r1")
        child.send()
        assert child.read() == "r2"
        wait_until(lambda: len(uploads(["r1", "r2"])) == 4, "4 uploads of r1 and r2")
        # A 401 is not retried: the upload is given up, and no fifth request comes.
        child.wait_error_line("activities_stream_failed activity_count=1 error=HTTP 401")
        assert len(uploads(["r1", "r2"])) == 4
        names = [[p[0] for p in parts] for _, parts in uploads(["r1", "r2"])]
        assert names == [["activities", "activity_r1"]] * 3 + [["activities", "activity_r2"]]
    finally:
        child.close()


def test_a_trickled_upload_times_out_at_the_limit_and_is_retried(child_env):
    """A reply that trickles ends at the overall limit (shortened by the test setting), not
    when the peer gives up, and the next attempt carries the records."""
    fake_state().activity_script = ["trickle", 200]
    fake_state().activity_match = b'name="activity_t'
    child_env["VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS"] = "1000"
    child = Child("""
        say(ondrix.py_submit_activity("t1", "x", {}, 1.0, 2.0))
        wait_line()
    """, child_env)
    try:
        assert child.read() == "t1"
        assert wait_until(lambda: len(uploads(["t1"])) == 2)
        assert wait_until(lambda: [w for w, _, _ in fake_state().trickled] == ["activity"])
        ((_, started, let_go),) = fake_state().trickled
        assert 0.7 <= let_go - started < 8.0  # the peer would have gone on for 20 s
    finally:
        child.send()
        child.close()


def test_burst_of_ten_thousand_loses_nothing_and_never_blocks(child_env, ingest):
    child = Child("""
        import time
        start = time.perf_counter()
        for i in range(10000):
            ondrix.py_submit_activity("b%d" % i, "burst", {"i": i}, 1.0, 2.0)
        say(time.perf_counter() - start)
        wait_line()
    """, child_env)
    try:
        elapsed = child.read()
        assert elapsed < 30  # callers never wait for the uploads
        ids = ["b%d" % i for i in range(10000)]
        wait_until(lambda: len(uploaded_records(ids)) >= 10000, "10,000 uploaded records", 120)
        sizes = [len(parts) - 1 for _, parts in uploads(ids)]
        assert sum(sizes) == 10000 and max(sizes) == 100
        # Rows go to a stream whose queue holds 4096 (2048 wait before it runs) and that never
        # makes a caller wait, so a burst this size loses rows there by design; those that arrive
        # are whole and distinct.
        assert ingest.wait_for(lambda f: len(f.rows["agent.activities"]) >= 2048)
        rows = ingest.rows["agent.activities"]
        assert len({r["activity_id"] for r in rows}) == len(rows)
        assert all(r["activity_type"] == "burst" for r in rows)
        assert not ingest.problems
    finally:
        child.close()
