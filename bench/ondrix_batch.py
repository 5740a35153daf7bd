"""A 64-request batch through ondrix.py_call_llm (Python bridge and result conversion included)
against a loopback Google fake that answers after 200 ms.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_batch.py

Prints the wall time per batch (target: < 300 ms, within 1.1x one request), the wall time and
the CPU time per request with an instant provider (the fake runs in this process: its CPU counts
too), the wall time of one large prompt render end to end (a table map of 50 tables with 40
variables each: conversion, render, send, result), the connections that 50 sequential one-request
calls open at the fake (target: at most 2) with the time to the first streamed piece of the first
and the second of them, the slow-callback case (a batch of 2: A's synchronous callback takes
0.5 s for each of its 10 pieces, B's provider sends its 10 pieces within 0.2 s; target: B's last
piece reaches B's callback within 0.5 s), and the process's peak memory.

Then the batch of 64 at 200 ms beside 64 parallel curl requests to the same fake, measured
alternately (target: the batch at or below the curl figure), and 1,000 concurrent one-request
calls against the same 1,000 requests as one batch: wall time and peak threads of each (the
process's threads less its Python threads, which are the fake's and the sampler's).
"""
import asyncio
import http.server
import json
import os
import re
import resource
import socketserver
import subprocess
import threading
import time

BATCH = 64
DELAY = {"s": 0.2}

REPLY = json.dumps({"candidates": [{"content": {"parts": [{"text": "a short answer"}]}}],
                    "usageMetadata": {"promptTokenCount": 120, "candidatesTokenCount": 8}}).encode()
KEYS = json.dumps({"is_custom_keys": True,
                   "providers": {"google": {"api_key": "k", "key_origin": "custom"}}}).encode()


CONNECTIONS = {"n": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # as real servers do, or kept connections wait 40 ms

    def setup(self):
        CONNECTIONS["n"] += 1
        super().setup()

    def log_message(self, *a):
        pass

    def _send(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._send(KEYS)

    def _stream_pieces(self, count, spread_ms):
        """A streamed reply of `count` pieces spread evenly over `spread_ms`."""
        element = json.dumps({"candidates": [{"content": {"parts": [{"text": "piece "}]}}],
                              "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 1}})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(count):
            data = (("[" if i == 0 else ",\r\n") + element + ("]" if i == count - 1 else "")).encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            if spread_ms and i < count - 1:
                time.sleep(spread_ms / 1000 / (count - 1))
        self.wfile.write(b"0\r\n\r\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        scripted = re.search(rb"pieces=(\d+) spread=(\d+)", body)
        if scripted and ":streamGenerateContent" in self.path:
            return self._stream_pieces(int(scripted.group(1)), int(scripted.group(2)))
        if DELAY["s"]:
            time.sleep(DELAY["s"])
        self._send(b"[" + REPLY + b"]" if ":streamGenerateContent" in self.path else REPLY)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def table_map_params(tables=50, per_table=40):
    """The table map prompt's parameters as the service sends them (the C++ benchmark's schema)."""
    variables, table_records = [], {}
    for t in range(tables):
        table_records["t%d" % t] = {
            "table_id": "t%d" % t, "table_label": "table_%d" % t, "schema_label": "public",
            "database_label": "warehouse", "total_rows": 1234567 * (t + 1),
            "estimated_source_bytes": 536870912,
            "table_map": {"text": "One row per event.", "user_modified": t % 2 == 0}}
    for i in range(tables * per_table):
        t = i % tables
        variables.append({
            "variable_id": i, "variable_label": "column_%d" % i, "table_id": "t%d" % t,
            "table_label": "table_%d" % t, "schema_label": "public", "database_label": "warehouse",
            "source_is_discrete": i % 2 == 0, "source_is_quantitative": i % 3 == 0,
            "is_numeric": True, "is_integer": i % 2 == 0, "is_string": False,
            "description": "Measured value number %d" % i, "profiled_min": 0,
            "profiled_max": 1000 + i, "profiled_distinct": 500 + i, "profiled_non_null": 99000,
            "profiled_null_count": 1000, "profiled_null_ratio": 0.01, "profiled_mean": 512.25 + i,
            "profiled_stddev": 12.5, "profiled_distinct_ratio": 0.005,
            "profiled_value_samples": [1, 2, 3, 5, 8], "profiled_at": "2026-01-01T00:00:00Z",
            "duck_type": "BIGINT"})
    return {"dataset_name": "Warehouse", "table_label": "table_0", "schema_label": "public",
            "hide_variables": False, "behaviors": {}, "variables": variables,
            "tables": table_records}


class ThreadPeak:
    """Samples the process's threads less its Python threads (the fake's) while entered."""

    def __enter__(self):
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()
        return self

    def _sample(self):
        while not self.stop.is_set():
            try:
                native = len(os.listdir("/proc/self/task")) - threading.active_count()
                self.peak = max(self.peak, native + 1)  # the main thread calls the module
            except OSError:
                pass
            time.sleep(0.002)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def curl_parallel(base, n):
    """n Google requests to the fake as parallel curl transfers (one curl); the wall time."""
    body = json.dumps({"contents": [{"role": "user", "parts": [{"text": "question"}]}]})
    url = base + "/v1beta/models/gemini-2.5-flash:generateContent?key=k&i=[1-%d]" % n
    t0 = time.perf_counter()
    subprocess.run(["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", str(n),
                    "-H", "Content-Type: application/json", "-d", body, url], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def concurrency_figures(ondrix, requests, base):
    """The batch beside curl, alternately; 1,000 calls at once beside one batch of 1,000."""

    async def batch(reqs):
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", reqs)
        assert not any(r["is_error"] for r in out["responses"]), out["responses"][0]
        return time.perf_counter() - t0

    async def calls(reqs):
        t0 = time.perf_counter()
        outs = await asyncio.gather(*[ondrix.py_call_llm("bench-user", [r]) for r in reqs])
        assert not any(o["responses"][0]["is_error"] for o in outs), outs[0]
        return time.perf_counter() - t0

    ours, theirs = [], []
    for _ in range(10):
        ours.append(asyncio.run(batch(requests)))
        theirs.append(curl_parallel(base, len(requests)))
    thousand = [dict(requests[0], prompt_params={"content": "q%d" % i}) for i in range(1000)]
    figures = {}
    for name, run in (("calls", calls), ("batch", batch)):
        asyncio.run(run(thousand[:10]))  # warm-up
        with ThreadPeak() as peak:
            wall = asyncio.run(run(thousand))
        figures[name] = (wall, peak.peak)
    return sorted(ours), sorted(theirs), figures


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    os.environ["VELTRANE_OVERRIDE_GOOGLE_API_BASE"] = base
    import ondrix

    requests = [{"prompt_key": "message", "prompt_params": {"content": "question %d" % i},
                 "args": {"agent_driver": "bench"}} for i in range(BATCH)]

    async def batch(reqs=requests):
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", reqs)
        assert not any(r["is_error"] for r in out["responses"]), out["responses"][0]
        return time.perf_counter() - t0

    async def run(rounds, reqs=requests):
        await batch(reqs)  # warm-up: key fetch
        return [await batch(reqs) for _ in range(rounds)]

    one = requests[:1]

    async def single():
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", one)
        assert not out["responses"][0]["is_error"], out["responses"][0]
        return time.perf_counter() - t0

    async def singles(rounds):
        await single()
        return [await single() for _ in range(rounds)]

    async def cpu_per_request(rounds):
        await batch()
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        for _ in range(rounds):
            await batch()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        used = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        return used / (rounds * BATCH)

    async def sequential_calls(n):
        """n one-request calls in a row, each streamed: the time to its first piece."""
        firsts = []
        for i in range(n):
            t0 = time.perf_counter()
            first = []

            async def cb(text):
                if not first:
                    first.append(time.perf_counter() - t0)

            out = await ondrix.py_call_llm("bench-user", [dict(one[0], prompt_params={
                "content": "sequential %d" % i})], [cb])
            assert not out["responses"][0]["is_error"], out["responses"][0]
            firsts.append(first[0])
        return firsts

    render = [{"prompt_key": "table_map", "prompt_params": table_map_params(),
               "args": {"agent_driver": "bench"}}]

    async def one_render():
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", render)
        assert not out["responses"][0]["is_error"], out["responses"][0]
        return time.perf_counter() - t0

    async def renders(rounds):
        await one_render()
        return [await one_render() for _ in range(rounds)]

    async def slow_callback_case():
        """A batch of 2: A's synchronous callback sleeps 0.5 s for each of its 10 pieces (sent at
        once); B's provider sends its 10 pieces within 0.2 s. The times from the call to the last
        piece reaching each callback."""
        last = {}
        t0 = time.perf_counter()

        def a_cb(text):
            time.sleep(0.5)
            last["A"] = time.perf_counter() - t0

        def b_cb(text):
            last["B"] = time.perf_counter() - t0

        reqs = [dict(one[0], prompt_params={"content": "slow A pieces=10 spread=0"}),
                dict(one[0], prompt_params={"content": "fast B pieces=10 spread=200"})]
        out = await ondrix.py_call_llm("bench-user", reqs, [a_cb, b_cb])
        assert not any(r["is_error"] for r in out["responses"]), out["responses"]
        return last["B"], last["A"]

    async def slow_callbacks(rounds):
        return [await slow_callback_case() for _ in range(rounds)]

    # the library's console log lines go to standard output: keep them out of the figures
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        # before anything else: the first call of the process sets up its connections
        CONNECTIONS["n"] = 0
        DELAY["s"] = 0
        ttfb = asyncio.run(sequential_calls(50))
        opened = CONNECTIONS["n"]
        DELAY["s"] = 0.2
        slow = asyncio.run(run(10))
        lone = asyncio.run(singles(10))
        DELAY["s"] = 0
        cpu0 = time.process_time()
        fast = asyncio.run(run(20))
        cpu = asyncio.run(cpu_per_request(20))
        rendered = asyncio.run(renders(40))
        slow_cb = asyncio.run(slow_callbacks(3))
        DELAY["s"] = 0.2
        ours, theirs, figures = concurrency_figures(ondrix, requests, base)
    finally:
        os.dup2(saved, 1)
    slow.sort()
    lone.sort()
    fast.sort()
    print("batch of %d, provider at 200 ms: median %.1f ms, worst %.1f ms; one request: median "
          "%.1f ms (ratio %.2f)" % (BATCH, slow[len(slow) // 2] * 1e3, slow[-1] * 1e3,
                                    lone[len(lone) // 2] * 1e3,
                                    slow[len(slow) // 2] / lone[len(lone) // 2]))
    print("batch of %d, instant provider: median %.1f ms = %.3f ms per request, CPU %.3f ms per "
          "request" % (BATCH, fast[len(fast) // 2] * 1e3, fast[len(fast) // 2] * 1e3 / BATCH,
                       cpu * 1e3))
    print("50 sequential one-request calls: %d connections opened; first piece after %.2f ms "
          "(first call), %.2f ms (second call), median of the rest %.2f ms"
          % (opened, ttfb[0] * 1e3, ttfb[1] * 1e3, sorted(ttfb[2:])[len(ttfb[2:]) // 2] * 1e3))
    rendered.sort()
    print("one table map prompt (50 x 40 variables), instant provider: median %.2f ms"
          % (rendered[len(rendered) // 2] * 1e3))
    b_last = sorted(b for b, _ in slow_cb)
    a_last = sorted(a for _, a in slow_cb)
    print("slow synchronous callback beside a fast request (3 rounds): B's last piece after "
          "median %.2f s (worst %.2f s), A's last after median %.2f s"
          % (b_last[1], b_last[-1], a_last[1]))
    print("batch of %d at 200 ms beside %d parallel curl requests (10 rounds, alternately): "
          "batch median %.1f ms (worst %.1f ms), curl median %.1f ms (worst %.1f ms)"
          % (BATCH, BATCH, ours[5] * 1e3, ours[-1] * 1e3, theirs[5] * 1e3, theirs[-1] * 1e3))
    for name, label in (("calls", "1,000 concurrent one-request calls"),
                        ("batch", "the same 1,000 requests as one batch")):
        wall, peak = figures[name]
        print("%s at 200 ms: wall %.2f s, peak threads %d" % (label, wall, peak))
    print("load average during the run: %.2f %.2f %.2f" % os.getloadavg())
    print("peak RSS %.1f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
    server.shutdown()


if __name__ == "__main__":
    main()
